// KNOWN FAULT, reported, not yet fixed in src/frame.cpp: the block pass stores its 5-6-5 words
// through vector types that promise 2-byte alignment, so a row that starts at an odd address
// is undefined behaviour. A driver that reports an odd line length gives such rows; so does a
// record built over memory at an odd address. x86 stores the words all the same, so the test
// passes in the plain build and fails under UndefinedBehaviorSanitizer:
//   build-sanitize/framebuffer_tests --gtest_also_run_disabled_tests --gtest_filter='*OddRows*'
// Enable it (drop DISABLED_) once the pass stores with byte alignment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "device.h"
#include "fake_framebuffer.h"
#include "frame.h"

namespace {

TEST(OddRows, DISABLED_RowsAtAnOddLineLengthAreWrittenAtTheirOwnBytes) {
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
