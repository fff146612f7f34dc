// Randomised headers and a racing writer against read_latest. The buffer sits between two
// inaccessible pages, and in the single-threaded run every page of it that holds no byte of the
// frame is made inaccessible too, so a read outside the frame or the buffer faults at once, also
// inside OpenCV, which AddressSanitizer does not see into. Run length: KRVN_FUZZ_ITERATIONS
// (single-threaded headers) and KRVN_FUZZ_RACE_MS (racing writer).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "desktop/bridge/frame_bridge.h"
#include "desktop/bridge/frame_header.h"

namespace krvn::bridge {
namespace {

constexpr int MAX_W = 64, MAX_H = 48;
const std::size_t PAGE = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

// `size` usable bytes ending exactly at an inaccessible page, with another one before them.
class GuardedBuffer {
  public:
    explicit GuardedBuffer(std::size_t size) : size_(size) {
        pages_ = (size + PAGE - 1) / PAGE;
        total_ = (pages_ + 2) * PAGE;
        base_ = static_cast<std::byte*>(mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + PAGE, pages_ * PAGE, PROT_READ | PROT_WRITE);
        data_ = base_ + PAGE + pages_ * PAGE - size;
    }
    ~GuardedBuffer() { munmap(base_, total_); }
    std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Only the pages that hold a byte of [from, to) or of the header stay readable.
    void expose_only(std::size_t from, std::size_t to) {
        mprotect(base_ + PAGE, pages_ * PAGE, PROT_NONE);
        open_range(0, HEADER);
        if (to > from) open_range(from, to);
    }
    void expose_all() { mprotect(base_ + PAGE, pages_ * PAGE, PROT_READ | PROT_WRITE); }

  private:
    void open_range(std::size_t from, std::size_t to) {
        auto a = reinterpret_cast<std::uintptr_t>(data_ + from) / PAGE * PAGE;
        auto b = (reinterpret_cast<std::uintptr_t>(data_ + to) + PAGE - 1) / PAGE * PAGE;
        mprotect(reinterpret_cast<void*>(a), b - a, PROT_READ | PROT_WRITE);
    }
    std::size_t size_, pages_, total_;
    std::byte* base_;
    std::byte* data_;
};

class HeaderGen {
  public:
    explicit HeaderGen(std::uint64_t seed, std::size_t slot_size) : rng_(seed), slot_size_(slot_size) {}

    FrameHeader next() {
        FrameHeader h;
        h.width =
            pick({0, 1, 2, 3, 16, MAX_W - 1, MAX_W, MAX_W + 1, 1u << 20, 0x40000000u, 0xFFFFFFFFu}, 1, MAX_W);
        h.height = pick({0, 1, 2, MAX_H, MAX_H + 1, 1u << 20, 0xFFFFFFFFu}, 1, MAX_H);
        const std::uint32_t row = 4 * h.width;
        h.stride =
            pick({0, row, row + 1, row + 3, row - 1, 1, 4, 0x80000000u, 0xFFFFFFFFu}, 0, 4 * MAX_W + 16);
        const std::uint64_t need = std::uint64_t(h.stride ? h.stride : row) * (h.height - 1) + row;
        h.size = pick({0, 1, std::uint32_t(need), std::uint32_t(need - 1), std::uint32_t(need + 1),
                       std::uint32_t(slot_size_), std::uint32_t(slot_size_ + 1), 0xFFFFFFFFu},
                      1, std::uint32_t(slot_size_));
        h.slot = pick({0, 1, 2, 3, 4, 0xFFFFFFFFu}, 0, 2);
        static const char* names[] = {"RGBA", "bgra", "RGBX",     "bgrX",    "RGB",
                                      "",     "YUYV", "RGBAXXXX", "\xff\xfe"};
        const char* f = names[uni(0, std::size(names) - 1)];
        std::memcpy(h.fmt.data(), f, std::min<std::size_t>(std::strlen(f), 8));
        if (uni(0, 9) == 0)
            for (auto& c : h.fmt) c = static_cast<char>(uni(0, 255));
        return h;
    }
    std::uint32_t seq_after(std::uint32_t last) {
        switch (uni(0, 5)) {
            case 0:
                return last;  // no new frame
            case 1:
                return static_cast<std::uint32_t>(uni(0, 0xFFFFFFFFu));
            case 2:
                return 1;  // a new page
            default:
                return last + static_cast<std::uint32_t>(uni(1, 5));
        }
    }
    std::uint64_t uni(std::uint64_t a, std::uint64_t b) {
        return std::uniform_int_distribution<std::uint64_t>(a, b)(rng_);
    }

  private:
    // Half the time an interesting value, otherwise a plausible one from [lo, hi].
    std::uint32_t pick(std::initializer_list<std::uint32_t> edges, std::uint32_t lo, std::uint32_t hi) {
        if (uni(0, 1)) return *(edges.begin() + uni(0, edges.size() - 1));
        return static_cast<std::uint32_t>(uni(lo, hi));
    }
    std::mt19937_64 rng_;
    std::size_t slot_size_;
};

// What the reader must make of a header: sent or dropped.
bool acceptable(const FrameHeader& h, std::size_t slot_size) {
    const std::string f = format_text(h.fmt);
    std::string up = f;
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (h.slot >= SLOTS || h.size == 0 || h.size > slot_size || h.width == 0 || h.height == 0) return false;
    if (up != "RGBA" && up != "BGRA" && up != "RGBX" && up != "BGRX") return false;
    const unsigned __int128 row = 4 * static_cast<unsigned __int128>(h.width);
    const unsigned __int128 stride = h.stride ? h.stride : row;
    return stride >= row && stride * (h.height - 1) + row <= h.size;
}

TEST(BridgeFuzz, RandomHeadersNeverReadOutsideTheFrame) {
    const long iterations = env_number("KRVN_FUZZ_ITERATIONS", 20000);
    FrameBridge bridge(nullptr, SLOTS, MAX_W, MAX_H, [](std::string_view) {});
    GuardedBuffer buf(bridge.size());
    ASSERT_TRUE(bridge.attach_memory({buf.data(), buf.size()}));
    HeaderGen gen(env_number("KRVN_FUZZ_SEED", 20240611), bridge.slot_size());
    std::int64_t sent = 0, dropped = 0;
    std::uint32_t last = 0;
    for (long i = 0; i < iterations; ++i) {
        const FrameHeader h = gen.next();
        const std::uint32_t seq = gen.seq_after(last);
        buf.expose_all();
        store_header_fields(buf.data(), h, 0);
        store_seq(buf.data(), seq);
        // Leave readable only the frame as its header describes it, clipped to its slot.
        const std::size_t start =
            HEADER + std::size_t(std::min<std::uint32_t>(h.slot, SLOTS)) * bridge.slot_size();
        const std::size_t end = std::min<std::size_t>(start + h.size, buf.size());
        buf.expose_only(std::min(start, buf.size()), end);
        const bool got = bridge.read_latest();
        if (seq == last) {
            ASSERT_FALSE(got) << i;
            continue;
        }
        last = seq;
        ASSERT_EQ(got, acceptable(h, bridge.slot_size())) << "iteration " << i << ": " << bridge.error();
        got ? ++sent : ++dropped;
    }
    buf.expose_all();
    auto s = bridge.status();
    EXPECT_EQ(s["frames"], sent);
    EXPECT_EQ(s["dropped"], dropped);
    EXPECT_EQ(s["torn"], 0);
    EXPECT_GT(sent, iterations / 50) << "the generator should produce valid frames too";
    RecordProperty("iterations", std::to_string(iterations));
}

TEST(BridgeFuzz, RacingWriterNeverBreaksTheReader) {
    const long run_ms = env_number("KRVN_FUZZ_RACE_MS", 1000);
    FrameBridge bridge(nullptr, SLOTS, MAX_W, MAX_H, [](std::string_view) {});
    GuardedBuffer buf(bridge.size());
    ASSERT_TRUE(bridge.attach_memory({buf.data(), buf.size()}));
    std::atomic<bool> done{false};
    std::atomic<long> published{0};
    std::thread writer([&] {
        HeaderGen gen(env_number("KRVN_FUZZ_SEED", 20240611) + 1, bridge.slot_size());
        std::uint32_t seq = 0;
        while (!done.load(std::memory_order_relaxed)) {
            FrameHeader h = gen.next();
            // Half the frames follow the writer's duties except for the slot in use; the rest are
            // random headers written in pieces while the reader may be reading them.
            const std::uint32_t slot = static_cast<std::uint32_t>(gen.uni(0, SLOTS - 1));
            std::memset(buf.data() + HEADER + slot * bridge.slot_size(), int(gen.uni(0, 255)),
                        bridge.slot_size());
            if (gen.uni(0, 1)) {
                store_header_fields(buf.data(), h, 0);
                store_seq(buf.data(), seq = gen.seq_after(seq));
            } else {
                store_seq(buf.data(), seq = gen.seq_after(seq));
                store_header_fields(buf.data(), h, 0);
            }
            published.fetch_add(1, std::memory_order_relaxed);
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
    long passes = 0;
    while (std::chrono::steady_clock::now() < end) {
        bridge.read_latest();
        ++passes;
    }
    done = true;
    writer.join();
    auto s = bridge.status();
    EXPECT_GT(s["frames"].get<long>() + s["dropped"].get<long>() + s["torn"].get<long>(), 0);
    RecordProperty("passes", std::to_string(passes));
    RecordProperty("published", std::to_string(published.load()));
    std::printf("racing run: %ld ms, %ld reader passes, %ld frames published, status %s\n", run_ms, passes,
                published.load(), s.dump().c_str());
}

}  // namespace
}  // namespace krvn::bridge
