// An fbdev node's sync on the node's own thread: fbtft's fsync returns once the written rows are
// on the panel's bus, so update hands it over and returns, and the next update's pass, or the
// close, waits for it before it writes or unmaps the memory the driver is sending from.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/frame_cost.h"
#include "device/sender.h"
#include "fake_framebuffer.h"
#include "frame/frame.h"

namespace {

// A driver's fsync that holds until the test lets the bus go, and says on which thread it ran.
class HeldSync {
public:
    explicit HeldSync(FakeFramebuffer& fake) {
        fake.onSync = [this] {
            std::unique_lock<std::mutex> held(lock_);
            thread_ = std::this_thread::get_id();
            entered_ = true;
            changed_.notify_all();
            changed_.wait(held, [this] { return released_; });
        };
    }
    void awaitEntered() {
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait(held, [this] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> held(lock_);
        released_ = true;
        changed_.notify_all();
    }
    std::thread::id thread() {
        std::lock_guard<std::mutex> held(lock_);
        return thread_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
    std::thread::id thread_;
};

DeviceRecord* openNode() {
    testing::internal::CaptureStdout();
    fb::OpenResult result = fb::openDevice(FakeFramebuffer::kPath);
    testing::internal::GetCapturedStdout();
    return result.record;
}

// An update as the entry point runs it, without the JVM: the wait, the pass, the sync.
bool update(DeviceRecord& record, const std::vector<uint32_t>& frame) {
    fb::prepareFrame(record);
    bool changed = fb::updateNotingBox(record, frame.data(), frame.size(), fb::boundFramePass());
    if (changed) fb::flushWrites(record);
    return changed;
}

// An 8x4 node on a black screen, opened, whose driver holds each sync until the test lets it go.
class NodeSender : public testing::Test {
protected:
    void SetUp() override {
        fake.memory.assign(fake.memory.size(), 0);
        record = openNode();
        ASSERT_NE(record, nullptr);
    }
    void TearDown() override {
        bus.release();
        if (record != nullptr) fb::closeDevice(*record);
        free(record);
    }
    FakeFramebuffer fake{8, 4, 16};
    HeldSync bus{fake};
    DeviceRecord* record = nullptr;
};

uint16_t wordAt(const FakeFramebuffer& fake, size_t pixel) {
    uint16_t word;
    memcpy(&word, fake.memory.data() + 2 * pixel, sizeof word);
    return word;
}

// The update returns while the driver is still sending; the next one waits for the send before
// its pass writes the node's memory, which the driver is reading from.
TEST_F(NodeSender, TheSyncRunsOnTheNodesThreadAndTheNextPassWaitsForIt) {
    std::vector<uint32_t> frame(32, 0);
    frame[3] = 0x00FFFFFF;
    ASSERT_TRUE(update(*record, frame));  // returns with the sync held
    ASSERT_NE(record->sender, nullptr);
    bus.awaitEntered();
    EXPECT_NE(bus.thread(), std::this_thread::get_id()) << "the sync ran inside update";
    const uint16_t before = wordAt(fake, 5);

    frame[5] = 0x00FF0000;
    std::atomic<bool> passStarted{false};
    std::thread next([&] {
        fb::prepareFrame(*record);
        passStarted = true;
        fb::updateNotingBox(*record, frame.data(), frame.size(), fb::boundFramePass());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(passStarted) << "the next update's pass would write while the driver sends";
    EXPECT_EQ(wordAt(fake, 5), before) << "the next pass wrote into the rows being sent";
    bus.release();
    next.join();
    EXPECT_TRUE(passStarted);
    EXPECT_EQ(wordAt(fake, 5), fb::toRgb565(0x00FF0000));
    EXPECT_EQ(fake.syncs(), 1u);
}

// Close makes the sync pending and ends the thread before it unmaps and closes the node.
TEST_F(NodeSender, CloseWaitsForTheSyncBeforeItLetsTheMemoryGo) {
    std::vector<uint32_t> frame(32, 0x00123456);
    ASSERT_TRUE(update(*record, frame));
    bus.awaitEntered();
    std::atomic<bool> closed{false};
    std::thread closing([&] {
        fb::closeDevice(*record);
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed) << "close went on while the driver was sending";
    bus.release();
    closing.join();
    EXPECT_EQ(record->sender, nullptr);
    std::vector<std::string> tail(fake.calls.end() - 3, fake.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"fsync 77", "munmap 64", "close 77"}));
}

// Which nodes get the thread, and where their sync then runs: not where the display reads the
// mapped memory itself (HDMI), where syncs are off or the depth is not drawn, nor where either
// variable asks for the send inside update at the open (set later, it is not seen). The thread
// comes with the first sync: an open that never draws makes none.
struct SenderCase {
    const char* what;
    uint32_t depth;
    bool pageBacked;
    const char* variable;  // set to value when the node is opened; null: none
    const char* value;
    bool thread;           // whether the node gets a sending thread
    size_t syncs;          // syncs after one changed update
    bool setAfterOpen = false;  // the variable set once the node is open, before the update
};

void PrintTo(const SenderCase& c, std::ostream* out) { *out << c.what; }

class NodeSenders : public testing::TestWithParam<SenderCase> {
protected:
    void TearDown() override {
        for (const char* name : {fb::kSendInUpdateVariable, fb::kDrmSendInlineVariable, fb::kNoFlushVariable})
            unsetenv(name);
    }
};

TEST_P(NodeSenders, ThreadOnlyWhereTheDriverSendsAfterTheSync) {
    const SenderCase& c = GetParam();
    FakeFramebuffer fake(8, 4, c.depth);
    fake.pageBacked = c.pageBacked;
    std::thread::id syncedOn;
    fake.onSync = [&syncedOn] { syncedOn = std::this_thread::get_id(); };
    if (c.variable != nullptr && !c.setAfterOpen) setenv(c.variable, c.value, 1);
    DeviceRecord* record = openNode();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->sender, nullptr) << "a thread made before the first sync";
    if (c.variable != nullptr && c.setAfterOpen) setenv(c.variable, c.value, 1);
    std::vector<uint32_t> frame(32, 0);
    frame[2] = 0x0000FF00;
    update(*record, frame);
    EXPECT_EQ(record->sender != nullptr, c.thread);
    fb::prepareFrame(*record);
    EXPECT_EQ(fake.syncs(), c.syncs);
    if (c.syncs > 0) {
        EXPECT_EQ(syncedOn == std::this_thread::get_id(), !c.thread) << "the sync ran on the wrong thread";
    }
    fb::closeDevice(*record);
    free(record);
}

INSTANTIATE_TEST_SUITE_P(Nodes, NodeSenders, testing::Values(
    SenderCase{"panel", 16, true, nullptr, nullptr, true, 1},
    SenderCase{"display reads the memory", 16, false, nullptr, nullptr, false, 1},
    SenderCase{"send in update", 16, true, fb::kSendInUpdateVariable, "1", false, 1},
    SenderCase{"the card's earlier name", 16, true, fb::kDrmSendInlineVariable, "1", false, 1},
    SenderCase{"send in update other than 1", 16, true, fb::kSendInUpdateVariable, "0", true, 1},
    SenderCase{"send in update set after the open", 16, true, fb::kSendInUpdateVariable, "1", true, 1, true},
    SenderCase{"syncs switched off", 16, true, fb::kNoFlushVariable, "1", false, 0},
    SenderCase{"32 bpp", 32, true, nullptr, nullptr, false, 0}),
    [](const testing::TestParamInfo<SenderCase>& param) {
        std::string name = param.param.what;
        for (char& ch : name) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The frame's cost is read while its sync is still on the thread: the node's syncs are on until
// the next wait takes a refusal, so the cost describes deferred I/O (whole rows) either way.
TEST_F(NodeSender, TheCostIsReadWhileTheSyncIsOnTheWire) {
    std::vector<uint32_t> frame(32, 0);
    frame[9] = 0x00FFFFFF;
    ASSERT_TRUE(update(*record, frame));
    bus.awaitEntered();
    fb::FrameCost cost = fb::lastFrameCost(*record, 4096);
    EXPECT_EQ(cost.delivery, fb::kDeliveredMemory);
    EXPECT_EQ(cost.panelBytes, 64u);  // the 4 rows the one page holds
    EXPECT_EQ(std::vector<int32_t>(cost.box, cost.box + 4), (std::vector<int32_t>{1, 1, 2, 2}));
}

}  // namespace
