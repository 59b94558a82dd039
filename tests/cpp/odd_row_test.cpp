// A driver may report a line length that is odd; rows then start at odd addresses, and the
// frame pass must store its words there byte by byte as far as the language is concerned (a
// 2-byte-aligned vector store is undefined behaviour there, and may fault on an ARM core).
// UndefinedBehaviorSanitizer in the sanitizer build sees such a store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/device.h"
#include "fake_framebuffer.h"
#include "frame/frame.h"

namespace {

TEST(OddRows, RowsAtAnOddLineLengthAreWrittenAtTheirOwnBytes) {
    constexpr uint32_t kWidth = 16, kHeight = 4, kLineLength = 2 * kWidth + 1;
    FakeFramebuffer fake(kWidth, kHeight, 16);
    fake.setLineLength(kLineLength);
    const std::vector<uint8_t> untouched = fake.memory;
    testing::internal::CaptureStdout();
    fb::OpenResult result = fb::openDevice(FakeFramebuffer::kPath);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(result.record, nullptr);

    std::vector<uint32_t> frame(kWidth * kHeight, 0x00FFFFFF);
    EXPECT_TRUE(fb::updateFrame(*result.record, frame.data(), frame.size()));
    for (size_t at = 0; at < fake.memory.size(); ++at) {
        bool inWord = at % kLineLength < 2 * kWidth;
        EXPECT_EQ(fake.memory[at], inWord ? 0xFF : untouched[at]) << "byte " << at;
    }
    fb::closeDevice(*result.record);
    free(result.record);
}

}  // namespace
