// The frame pass against what the memory costs, in one binary: for each panel size and change
// pattern the pass runs beside its floor (memcmp of the frame against an equal copy when little
// changes; one memcpy of the frame plus one store of the words when everything does), and the
// report at the end prints every case as a ratio to its floor, for the build the loader bound
// and for each build this processor runs, side by side. Timings are only comparable within one
// run; the ratios are the result.
//
//   frame_bench [--offset=BYTES] [--last-offset=BYTES] [Google Benchmark options]
//
// --offset places the frame's array (and, unless --last-offset says otherwise, the last frame)
// that many bytes past a 64-byte boundary: a JVM's large int[] starts 16 or 24 bytes past one
// (docs/performance.md). Default 16.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "device/device.h"
#include "frame/frame.h"
#include "device/frame_cost.h"

namespace {

struct Size {
    int32_t width;
    int32_t height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
    size_t pixels() const { return size_t(width) * size_t(height); }
};

const Size kSizes[] = {{320, 240}, {800, 480}, {1920, 1080}};

enum class Floor { kMemcmp, kCopy };

struct Case {
    const char* name;
    Floor floor;
};

// The goals are the ones the pass is held to; see README.md, Performance.
const Case kCases[] = {
    {"unchanged", Floor::kMemcmp},
    {"sprite64", Floor::kMemcmp},
    {"scattered1pct", Floor::kMemcmp},
    {"all", Floor::kCopy},
    {"everyOther", Floor::kCopy},
    // Not among the goals: half the pixels at random, where no branch on a lane can be predicted.
    {"halfAtRandom", Floor::kCopy},
};

uint32_t hashPixel(size_t i, uint32_t seed) {
    uint32_t x = uint32_t(i) * 2654435761u ^ seed;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return x & 0x00FFFFFFu;
}

// A 64x64 square of new pixels at (x, y) over the background.
void drawSprite(std::vector<uint32_t>& frame, const Size& size, int32_t x, int32_t y) {
    for (int32_t row = y; row < y + 64 && row < size.height; ++row)
        for (int32_t column = x; column < x + 64 && column < size.width; ++column)
            frame[size_t(row) * size_t(size.width) + size_t(column)] = 0x00FF8000u;
}

// The two frames of a case: every update turns the frame into the other one.
struct FramePair {
    std::vector<uint32_t> first;
    std::vector<uint32_t> second;
};

FramePair makeFrames(const Size& size, const std::string& name) {
    size_t n = size.pixels();
    FramePair pair{std::vector<uint32_t>(n), {}};
    for (size_t i = 0; i < n; ++i) pair.first[i] = hashPixel(i, 1);
    pair.second = pair.first;
    if (name == "sprite64") {
        drawSprite(pair.first, size, size.width / 3, size.height / 3);
        drawSprite(pair.second, size, size.width / 3 + 5, size.height / 3 + 3);
    } else if (name == "scattered1pct") {
        for (size_t i = 0; i < n; ++i)
            if (hashPixel(i, 7) % 100 == 0) pair.second[i] ^= 0x00010101u;
    } else if (name == "all") {
        for (uint32_t& pixel : pair.second) pixel ^= 0x00808080u;
    } else if (name == "halfAtRandom") {
        for (size_t i = 0; i < n; ++i)
            if (hashPixel(i, 11) & 1) pair.second[i] ^= 0x00808080u;
    } else if (name == "everyOther") {
        for (size_t i = 1; i < n; i += 2) pair.second[i] ^= 0x00808080u;
    }
    return pair;
}

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// Where the arrays of a case start, in bytes past a 64-byte boundary.
struct Placement {
    size_t pixels = 16;
    size_t last = 16;
};
Placement g_placement;

// An array of pixels starting offset bytes past a 64-byte boundary (a page boundary plus the
// offset, so that two arrays never sit 16 bytes apart modulo a page unless asked to).
class PlacedPixels {
public:
    PlacedPixels(size_t count, size_t offset)
        : memory_(static_cast<uint8_t*>(aligned_alloc(4096, (count * 4 + offset + 4095) / 4096 * 4096))),
          pixels_(reinterpret_cast<uint32_t*>(memory_.get() + offset)),
          count_(count) {
        memset(pixels_, 0, count * 4);
    }
    PlacedPixels(const std::vector<uint32_t>& from, size_t offset) : PlacedPixels(from.size(), offset) {
        memcpy(pixels_, from.data(), from.size() * 4);
    }
    uint32_t* data() const { return pixels_; }
    size_t size() const { return count_; }
    uint32_t& operator[](size_t i) { return pixels_[i]; }

private:
    std::unique_ptr<uint8_t, FreeDeleter> memory_;
    uint32_t* pixels_;
    size_t count_;
};

// An application draws each frame into the same array (a BufferedImage's pixels) and pushes it
// right after drawing, so the benchmark does the same: between updates, with the timer stopped,
// the frame is turned into the other one of its pair where they differ. The frame and the last
// one are the whole working set, as for the memcmp floor (alternating two arrays took a third
// 8 MB one through the cache at 1920x1080).
class DrawnFrame {
public:
    DrawnFrame(const Size& size, const std::string& name)
        : DrawnFrame(makeFrames(size, name)) {}

    // The next frame, drawn with the timer stopped (the floors stop it as well, so its own cost
    // is the same on both sides).
    const PlacedPixels& draw(benchmark::State& state) {
        state.PauseTiming();
        second_ = !second_;
        for (const Change& change : changes_) pixels_[change.index] = second_ ? change.second : change.first;
        state.ResumeTiming();
        return pixels_;
    }

    const PlacedPixels& pixels() const { return pixels_; }

private:
    explicit DrawnFrame(const FramePair& pair) : pixels_(pair.first, g_placement.pixels) {
        for (size_t i = 0; i < pair.first.size(); ++i)
            if (pair.first[i] != pair.second[i]) changes_.push_back({i, pair.first[i], pair.second[i]});
    }

    struct Change {
        size_t index;
        uint32_t first;
        uint32_t second;
    };
    PlacedPixels pixels_;
    std::vector<Change> changes_;
    bool second_ = false;
};

// A 16 bpp record over page-aligned ordinary memory, as a mapping would be; its last frame where
// the placement says.
struct MemoryDevice {
    explicit MemoryDevice(const Size& size)
        : last(size.pixels(), g_placement.last),
          words(static_cast<uint8_t*>(aligned_alloc(4096, (size.pixels() * 2 + 4095) / 4096 * 4096))) {
        memset(&record, 0, sizeof record);
        memset(words.get(), 0, size.pixels() * 2);
        record.width = size.width;
        record.height = size.height;
        record.bitsPerPixel = 16;
        record.mapLength = uint32_t(size.pixels() * 2);
        record.mapping = words.get();
        record.lastFrame = last.data();
    }
    DeviceRecord record;
    PlacedPixels last;
    std::unique_ptr<uint8_t, FreeDeleter> words;
};

// update(record, pixels, count): an update as the library makes one.
template <typename Update>
void benchUpdateWith(benchmark::State& state, Size size, const std::string& name, Update update) {
    DrawnFrame frame(size, name);
    MemoryDevice device(size);
    update(device.record, frame.pixels().data(), frame.pixels().size());
    for (auto _ : state) {
        const PlacedPixels& pixels = frame.draw(state);
        benchmark::DoNotOptimize(update(device.record, pixels.data(), pixels.size()));
        benchmark::ClobberMemory();
    }
}

// The build the loader bound for this processor (boundFramePass()).
void benchUpdate(benchmark::State& state, Size size, std::string name) {
    benchUpdateWith(state, size, name, fb::updateFrame);
}

// The bound build noting the changed box, as every update does for the cost it reports.
bool notingUpdate(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    return fb::updateNotingBox(record, pixels, count, fb::boundFramePass());
}

// A node with deferred I/O: one that takes a sync (the bench's never sees one).
bool notingDeferredUpdate(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    record.syncAfterWrite = 1;
    return notingUpdate(record, pixels, count);
}

void benchNoting(benchmark::State& state, Size size, std::string name) {
    benchUpdateWith(state, size, name, notingDeferredUpdate);
}

// One of the builds this processor runs, reached directly.
void benchBuild(benchmark::State& state, Size size, std::string name, const fb::FramePass* pass) {
    benchUpdateWith(state, size, name, [pass](DeviceRecord& record, const uint32_t* pixels, size_t count) {
        return fb::updateFrameWith(record, pixels, count, *pass);
    });
}

// The loop the library had before the block pass, for comparison.
bool plainUpdate(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count) {
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        if (last[i] != pixels[i]) {
            last[i] = pixels[i];
            uint16_t word = fb::toRgb565(pixels[i]);
            memcpy(words + 2 * i, &word, 2);
            changed = true;
        }
    }
    return changed;
}

void benchPlainLoop(benchmark::State& state, Size size, std::string name) {
    DrawnFrame frame(size, name);
    MemoryDevice device(size);
    memcpy(device.last.data(), frame.pixels().data(), frame.pixels().size() * 4);
    for (auto _ : state) {
        const PlacedPixels& pixels = frame.draw(state);
        benchmark::DoNotOptimize(
            plainUpdate(device.last.data(), pixels.data(), device.words.get(), pixels.size()));
        benchmark::ClobberMemory();
    }
}

void benchMemcmpFloor(benchmark::State& state, Size size) {
    PlacedPixels frame(makeFrames(size, "unchanged").first, g_placement.pixels);
    PlacedPixels copy(makeFrames(size, "unchanged").first, g_placement.last);
    for (auto _ : state) {
        state.PauseTiming();
        state.ResumeTiming();
        benchmark::DoNotOptimize(memcmp(frame.data(), copy.data(), frame.size() * 4));
        benchmark::ClobberMemory();
    }
}

// The copy floor of a changed case: the same frame drawn the same way with the timer stopped, then
// one memcpy of it into a last frame and one store of the words. Drawing a fully changed
// 1920x1080 frame reads its list of changes (24 MB) and so takes the last frame and the words
// out of the cache before every update; a floor copied between buffers that nothing else
// touched ran from a warm L3 and cost 0.4x the same copy after the draw. The copy's destination
// sits at the frame's own offset: glibc's memcpy (rep movsb) ran 13x slower on this AMD EPYC
// when source and destination sat 16 bytes apart modulo a page.
void benchCopyFloor(benchmark::State& state, Size size, std::string name) {
    DrawnFrame frame(size, name);
    PlacedPixels last(size.pixels(), g_placement.pixels);
    MemoryDevice device(size);
    int fill = 0;
    for (auto _ : state) {
        const PlacedPixels& pixels = frame.draw(state);
        memcpy(last.data(), pixels.data(), pixels.size() * 4);
        memset(device.words.get(), ++fill & 0xFF, pixels.size() * 2);
        benchmark::ClobberMemory();
    }
}

// What the sync after a changed update adds where the descriptor answers it at once, as a
// framebuffer without deferred I/O does (vesafb, cirrusfb: the kernel's fsync returns 0 there):
// a memfd stands in for the node, and the update is followed by the sync as the entry point
// does it. Unchanged frames make no call at all (strace -f -e trace=fsync shows it).
const char* const kSyncCases[] = {"unchanged", "scattered1pct", "all"};

std::string syncName(const Size& size, const char* c, bool sync) {
    return std::string("sync/") + size.name() + "/" + c + (sync ? "/memfd" : "/off");
}

void benchSync(benchmark::State& state, Size size, std::string name, bool sync) {
    DrawnFrame frame(size, name);
    MemoryDevice device(size);
    int fd = memfd_create("piframebuffer-bench", 0);
    if (fd <= 0) {
        state.SkipWithError("memfd_create failed");
        return;
    }
    device.record.fd = fd;
    device.record.syncAfterWrite = sync ? 1 : 0;
    fb::updateFrame(device.record, frame.pixels().data(), frame.pixels().size());
    for (auto _ : state) {
        const PlacedPixels& pixels = frame.draw(state);
        bool changed = fb::updateFrame(device.record, pixels.data(), pixels.size());
        if (changed) fb::flushWrites(device.record);
        benchmark::DoNotOptimize(changed);
        benchmark::ClobberMemory();
    }
    close(fd);
}

// The sync alone, without an update around it: what the system call costs on this machine.
const char* const kSyncCallName = "sync/call/memfd";

void benchSyncCall(benchmark::State& state) {
    MemoryDevice device(Size{16, 1});
    int fd = memfd_create("piframebuffer-bench", 0);
    if (fd <= 0) {
        state.SkipWithError("memfd_create failed");
        return;
    }
    device.record.fd = fd;
    device.record.syncAfterWrite = 1;
    for (auto _ : state) {
        fb::flushWrites(device.record);
        benchmark::ClobberMemory();
    }
    close(fd);
}

// The first last frame of a 16 bpp device read from its screen at open, here from ordinary
// memory (device memory can be slower to read: write-combined video memory on a PCI card).
std::string screenReadName(const Size& size) { return "screen_read/" + size.name(); }

void benchScreenRead(benchmark::State& state, Size size) {
    MemoryDevice device(size);
    for (size_t i = 0; i < size.pixels(); ++i) {
        uint16_t word = uint16_t(hashPixel(i, 3));
        memcpy(device.words.get() + 2 * i, &word, 2);
    }
    for (auto _ : state) {
        fb::takeScreenAsLastFrame(device.record);
        benchmark::ClobberMemory();
    }
}

std::string updateName(const Size& size, const Case& c) { return "update/" + size.name() + "/" + c.name; }
std::string plainName(const Size& size, const Case& c) { return "plain/" + size.name() + "/" + c.name; }
std::string notingName(const Size& size, const Case& c) { return "noting/" + size.name() + "/" + c.name; }
// A build's name as a benchmark name: no spaces or brackets, which filters would have to quote.
std::string buildName(const char* build) {
    std::string name = "build_";
    for (const char* c = build; *c != '\0'; ++c)
        if (isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
}
std::string buildCaseName(const char* build, const Size& size, const Case& c) {
    return buildName(build) + "/" + size.name() + "/" + c.name;
}
std::string floorName(const Size& size, const Case& c) {
    if (c.floor == Floor::kMemcmp) return "floor_memcmp/" + size.name();
    return "floor_copy/" + size.name() + "/" + c.name;
}

// The ratio a case is held to at a size: wider where the frames do not fit in the cache.
// The AVX-512 build, with one masked store per block whatever changed in it, is held to
// tighter ones for the sprite and every other pixel, and to one for half the pixels at random.
double goalFor(const Size& size, const Case& c) {
    bool large = size.pixels() > 800 * 480;
    bool avx512 = std::string(fb::boundFramePass().name) == "AVX-512";
    std::string name = c.name;
    if (name == "unchanged") return 1.1;
    if (name == "sprite64") return large && !avx512 ? 1.5 : 1.25;
    if (name == "scattered1pct") return large ? 2.0 : 1.5;
    if (name == "all") return 1.5;
    if (name == "everyOther") return avx512 ? 2.0 : 2.5;
    if (name == "halfAtRandom" && avx512) return 2.5;
    return 0;  // none
}

// Prints as the console does and keeps each benchmark's time: the median and the fastest of the
// repetitions (a shared machine only ever adds time, so the fastest runs show what the code
// costs when nothing else interferes).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: the figures are also kept as text files.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.error_occurred) continue;
            std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) {
                // A single run (no repetitions) is its own median and minimum.
                if (!aggregated_.count(name)) medians_[name] = minima_[name] = run.GetAdjustedRealTime();
                continue;
            }
            if (run.aggregate_name == "median") medians_[name] = run.GetAdjustedRealTime();
            else if (run.aggregate_name == "min") minima_[name] = run.GetAdjustedRealTime();
            else continue;
            aggregated_[name] = true;
        }
    }

    void printRatios() const {
        fb::FramePassBuilds builds = fb::runnableFramePasses();
        printf("\nratio of each case to its floor (same run: medians, and the fastest runs; update is "
               "the %s build the loader bound; then each build this processor runs; the frame's "
               "array at +%zu bytes mod 64, the last frame at +%zu)\n",
               fb::boundFramePass().name, g_placement.pixels, g_placement.last);
        printf("%-10s %-14s %10s %12s %8s %8s %8s", "size", "case", "update us", "floor", "ratio",
               "fastest", "goal");
        for (size_t b = 0; b < builds.count; ++b) printf(" %10s", builds.build[b]->name);
        printf(" %10s %10s\n", "plain loop", "box noted");
        for (const Size& size : kSizes) {
            for (const Case& c : kCases) {
                std::string floor = floorName(size, c);
                if (!medians_.count(updateName(size, c)) || !medians_.count(floor)) continue;
                double update = medians_.at(updateName(size, c));
                double base = medians_.at(floor);
                double fastest = minima_.at(updateName(size, c)) / minima_.at(floor);
                char goal[16] = "-";
                if (goalFor(size, c) > 0) snprintf(goal, sizeof goal, "%.2fx", goalFor(size, c));
                printf("%-10s %-14s %10.2f %12s %7.2fx %7.2fx %8s", size.name().c_str(), c.name,
                       update, c.floor == Floor::kMemcmp ? "memcmp" : "copy+store", update / base,
                       fastest, goal);
                for (size_t b = 0; b < builds.count; ++b)
                    printf(" %10s", ratio(buildCaseName(builds.build[b]->name, size, c), base).c_str());
                printf(" %10s %10s\n", ratio(plainName(size, c), base).c_str(),
                       ratio(notingName(size, c), base).c_str());
            }
        }
    }

    void printSyncCosts() const {
        printf("\nsync after a changed update, on a descriptor that answers at once (memfd): "
               "medians, and the fastest runs\n");
        printf("%-10s %-14s %10s %10s %8s %10s %10s %8s\n", "size", "case", "no sync us", "sync us",
               "ratio", "fastest", "fastest", "ratio");
        for (const Size& size : kSizes) {
            for (const char* c : kSyncCases) {
                std::string off = syncName(size, c, false), on = syncName(size, c, true);
                if (!medians_.count(off) || !medians_.count(on)) continue;
                printf("%-10s %-14s %10.2f %10.2f %7.2fx %10.2f %10.2f %7.2fx\n", size.name().c_str(), c,
                       medians_.at(off), medians_.at(on), medians_.at(on) / medians_.at(off),
                       minima_.at(off), minima_.at(on), minima_.at(on) / minima_.at(off));
            }
        }
        if (medians_.count(kSyncCallName)) {
            printf("one sync alone: %.3f us (fastest %.3f us)\n", medians_.at(kSyncCallName),
                   minima_.at(kSyncCallName));
        }
        printf("\nlast frame read from the screen at open (ordinary memory); medians\n");
        for (const Size& size : kSizes) {
            if (!medians_.count(screenReadName(size))) continue;
            printf("%-10s %10.2f us\n", size.name().c_str(), medians_.at(screenReadName(size)));
        }
    }

private:
    std::string ratio(const std::string& name, double base) const {
        if (!medians_.count(name)) return "-";
        char text[32];
        snprintf(text, sizeof text, "%.2fx", medians_.at(name) / base);
        return text;
    }

    std::map<std::string, double> medians_;
    std::map<std::string, double> minima_;
    std::map<std::string, bool> aggregated_;
};

double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

// Each benchmark in microseconds, with the fastest repetition kept beside the usual aggregates.
void registerBenchmark(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
}

long residentBytes() {
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    long size = 0, resident = 0;
    int read = fscanf(statm, "%ld %ld", &size, &resident);
    fclose(statm);
    return read == 2 ? resident * 4096 : -1;
}

// What a device costs in memory: its last frame, 4 bytes a pixel (a real device adds its mapping,
// which is device memory). Measured on a dummy of the largest size after a frame that changes
// every pixel, so every page of the last frame is in use.
void printResidentSize() {
    const Size size = kSizes[2];
    std::vector<uint32_t> frame(size.pixels(), 0x00FFFFFFu);
    long before = residentBytes();
    fb::OpenResult opened = fb::openDevice(("dummy_" + size.name()).c_str());
    if (opened.record == nullptr) return;
    fb::updateFrame(*opened.record, frame.data(), frame.size());
    long after = residentBytes();
    for (int i = 0; i < 100; ++i) fb::updateFrame(*opened.record, frame.data(), frame.size());
    long afterUpdates = residentBytes();
    printf("\nresident memory of a dummy_%s: +%ld bytes after open and one frame "
           "(last frame %zu bytes), +%ld more after 100 updates\n",
           size.name().c_str(), after - before, size.pixels() * 4, afterUpdates - after);
    fb::closeDevice(*opened.record);
}

}  // namespace

// Takes --offset=BYTES and --last-offset=BYTES out of the arguments; false on a bad value.
bool takePlacement(int& argc, char** argv) {
    bool lastGiven = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        size_t* to = nullptr;
        std::string value;
        if (argument.rfind("--offset=", 0) == 0) {
            to = &g_placement.pixels;
            value = argument.substr(9);
        } else if (argument.rfind("--last-offset=", 0) == 0) {
            to = &g_placement.last;
            value = argument.substr(14);
            lastGiven = true;
        } else {
            argv[kept++] = argv[i];
            continue;
        }
        char* end = nullptr;
        unsigned long bytes = strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || bytes >= 64 || bytes % 4 != 0) {
            fprintf(stderr, "%s: give a multiple of 4 below 64 bytes, the offset from a 64-byte boundary\n",
                    argument.c_str());
            return false;
        }
        *to = bytes;
    }
    if (!lastGiven) g_placement.last = g_placement.pixels;
    argc = kept;
    return true;
}

int main(int argc, char** argv) {
    if (!takePlacement(argc, argv)) return 2;
    printResidentSize();
    for (const Size& size : kSizes) {
        registerBenchmark(
            benchmark::RegisterBenchmark(floorName(size, kCases[0]).c_str(), benchMemcmpFloor, size));
        for (const Case& c : kCases) {
            if (c.floor == Floor::kCopy) {
                registerBenchmark(benchmark::RegisterBenchmark(floorName(size, c).c_str(), benchCopyFloor,
                                                               size, std::string(c.name)));
            }
            registerBenchmark(benchmark::RegisterBenchmark(updateName(size, c).c_str(), benchUpdate, size,
                                                           std::string(c.name)));
            fb::FramePassBuilds builds = fb::runnableFramePasses();
            for (size_t b = 0; b < builds.count; ++b) {
                registerBenchmark(benchmark::RegisterBenchmark(
                    buildCaseName(builds.build[b]->name, size, c).c_str(), benchBuild, size,
                    std::string(c.name), builds.build[b]));
            }
            registerBenchmark(benchmark::RegisterBenchmark(plainName(size, c).c_str(), benchPlainLoop, size,
                                                           std::string(c.name)));
            registerBenchmark(benchmark::RegisterBenchmark(notingName(size, c).c_str(), benchNoting, size,
                                                           std::string(c.name)));
        }
        for (const char* c : kSyncCases) {
            for (bool sync : {false, true}) {
                registerBenchmark(benchmark::RegisterBenchmark(syncName(size, c, sync).c_str(), benchSync,
                                                               size, std::string(c), sync));
            }
        }
        registerBenchmark(
            benchmark::RegisterBenchmark(screenReadName(size).c_str(), benchScreenRead, size));
    }
    registerBenchmark(benchmark::RegisterBenchmark(kSyncCallName, benchSyncCall));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    reporter.printSyncCosts();
    benchmark::Shutdown();
    return 0;
}
