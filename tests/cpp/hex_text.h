#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// "0x..." for a test's trace. Not std::hex: gtest's Message binds a reference to that function,
// and in Thumb code (Debian armhf) its odd address trips UBSan's alignment check.
inline std::string hexText(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}
