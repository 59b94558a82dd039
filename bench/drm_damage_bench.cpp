// What finding a card's changed box costs: for each build of the pass this processor runs, the
// pass over the whole frame (an fbdev node's update) beside the card's update (the pass over the
// whole frame that also notes the changed box), on unchanged, moving-sprite, scattered and full
// frames.
// Prints microseconds per frame, the medians of several runs, and the median of the card's cost
// against the whole pass's, run for run.
//
//   drm_damage_bench [WIDTHxHEIGHT ...]     (default 1024x768 320x240)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/drm_device.h"
#include "device/frame_cost.h"
#include "frame/frame.h"

namespace {

constexpr int kRuns = 21;
constexpr int kSprite = 64;

struct Frames {
    const char* name;
    std::vector<std::vector<uint32_t>> cycle;  // pushed in turn, each differing from the one before
};

std::vector<uint32_t> background(size_t width, size_t height) {
    std::vector<uint32_t> frame(width * height);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x) frame[y * width + x] = uint32_t((x * 255 / width) << 16 | (y & 0xFF));
    return frame;
}

std::vector<uint32_t> withSprite(std::vector<uint32_t> frame, size_t width, size_t left, size_t top) {
    for (size_t y = top; y < top + kSprite; ++y)
        std::fill(frame.begin() + long(y * width + left), frame.begin() + long(y * width + left + kSprite), 0xFFA500u);
    return frame;
}

std::vector<Frames> frameKinds(size_t width, size_t height) {
    std::vector<uint32_t> still = background(width, height);
    std::mt19937 random(3);
    std::vector<Frames> kinds;
    kinds.push_back({"unchanged", {still}});
    Frames sprite{"sprite", {}};
    for (size_t step = 0; step < 8; ++step)
        sprite.cycle.push_back(withSprite(still, width, 20 + 3 * step, height / 3 + 2 * step));
    kinds.push_back(sprite);
    Frames scattered{"scattered", {}};
    for (int k = 0; k < 8; ++k) {
        std::vector<uint32_t> frame = still;
        for (int i = 0; i < 200; ++i) frame[random() % frame.size()] = uint32_t(random());
        scattered.cycle.push_back(frame);
    }
    kinds.push_back(scattered);
    Frames full{"full", {}};
    for (int k = 0; k < 2; ++k) {
        std::vector<uint32_t> frame(width * height);
        for (uint32_t& pixel : frame) pixel = uint32_t(random());
        full.cycle.push_back(frame);
    }
    kinds.push_back(full);
    return kinds;
}

typedef bool (*Push)(DeviceRecord&, const uint32_t*, size_t, const fb::FramePass&);

bool pushWhole(DeviceRecord& record, const uint32_t* pixels, size_t count, const fb::FramePass& pass) {
    return fb::updateFrameWith(record, pixels, count, pass);
}

bool pushCard(DeviceRecord& record, const uint32_t* pixels, size_t count, const fb::FramePass& pass) {
    return fb::updateFrameNotingBox(record, pixels, count, pass);
}

// A record over buffers of its own, as a packed 16 bpp card's.
struct Device {
    std::vector<uint32_t> last;
    std::vector<uint32_t> memory;
    DeviceRecord record{};
    Device(size_t width, size_t height) : last(width * height), memory(width * height / 2 + 1) {
        record.width = int32_t(width);
        record.height = int32_t(height);
        record.bitsPerPixel = 16;
        record.rowStride = uint32_t(width * 2);
        record.mapLength = uint32_t(width * height * 2);
        record.lastFrame = last.data();
        record.mapping = reinterpret_cast<uint8_t*>(memory.data());
    }
};

struct Timing {
    double whole, card, ratio;  // microseconds per frame, medians; the median of paired ratios
};

// Runs of enough frames to take some milliseconds, the whole pass's and the card's in turn, so
// that a slow moment of a shared machine falls on both. Both push into one device, whose last
// frame either leaves as the other would: two devices' buffers lie differently against the
// frames' pages, which alone moved one build's unchanged frames by 6 % with the same pass.
Timing timePushes(const Frames& frames, size_t width, size_t height, const fb::FramePass& update) {
    Device device(width, height);
    size_t count = width * height;
    int perRun = int(std::max<size_t>(16, 40'000'000 / count));
    pushWhole(device.record, frames.cycle[0].data(), count, update);
    std::vector<double> wholeRuns, cardRuns, ratios;
    size_t next = 1;
    for (int run = 0; run < kRuns; ++run) {
        double spent[2];
        for (int turn = 0; turn < 2; ++turn) {
            // Every other run the card goes first, so that a drift of the machine's speed within
            // a run does not favour one of them.
            int which = turn ^ (run & 1);
            Push push = which == 0 ? pushWhole : pushCard;
            size_t at = next + size_t(turn * perRun);  // the frames after the other run's
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < perRun; ++i, ++at) push(device.record, frames.cycle[at % frames.cycle.size()].data(), count, update);
            std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
            spent[which] = took.count() / perRun;
        }
        next += 2 * size_t(perRun);
        wholeRuns.push_back(spent[0]);
        cardRuns.push_back(spent[1]);
        ratios.push_back(spent[1] / spent[0]);
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return {median(wholeRuns), median(cardRuns), median(ratios)};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(argv[i]);
    if (sizes.empty()) sizes = {"1024x768", "320x240"};
    fb::FramePassBuilds builds = fb::runnableFramePasses();
    printf("%-10s %-16s %-10s %12s %12s %8s\n", "size", "build", "frames", "whole us", "card us", "card/whole");
    for (const std::string& size : sizes) {
        unsigned width = 0, height = 0;
        if (sscanf(size.c_str(), "%ux%u", &width, &height) != 2 || width < 2 * kSprite || height < 2 * kSprite) {
            fprintf(stderr, "not a size of at least %dx%d: %s\n", 2 * kSprite, 2 * kSprite, size.c_str());
            return 2;
        }
        std::vector<Frames> kinds = frameKinds(width, height);
        for (size_t b = 0; b < builds.count; ++b) {
            for (const Frames& frames : kinds) {
                Timing timing = timePushes(frames, width, height, *builds.build[b]);
                printf("%-10s %-16s %-10s %12.1f %12.1f %8.2f\n", size.c_str(), builds.build[b]->name, frames.name,
                       timing.whole, timing.card, timing.ratio);
            }
        }
    }
    return 0;
}
