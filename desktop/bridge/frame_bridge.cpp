/*
 * Moves frames from a page to the virtual camera through one shared buffer: a header, then `slots`
 * slots of slot_size bytes. The page writes a frame into a slot, fills the header and advances its
 * sequence number. The reader thread wakes on notify() or on each poll, reads the newest
 * consistent header, converts that slot to BGR and sends it, counting skipped, torn and dropped
 * frames in atomics that status() reports. start() launches the reader; stop() joins it or, when
 * it does not end in time, detaches it and leaves the buffer to it.
 */
#include "desktop/bridge/frame_bridge.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "desktop/bridge/convert.h"
#include "desktop/app/failure.h"
#include "desktop/bridge/frame_header.h"
#include "desktop/vcam/virtual_cam.h"
#include "platform/shared_buffer.h"

namespace krvn::bridge {
namespace {

// The longest the reader sleeps without a notification, so frames are still picked up when a
// notification is lost.
constexpr auto POLL = std::chrono::milliseconds(10);
// The pause after a failed pass, so a failure that repeats on every frame does not spin the
// thread.
constexpr auto FAILURE_PAUSE = std::chrono::milliseconds(5);
// How many times the reader tries for a header whose sequence number is the same before and after
// reading its fields.
constexpr int HEADER_TRIES = 4;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double round_to(double v, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

// Width goes in the high 32 bits and height in the low 32, so one atomic store keeps them
// together; 1280×720 becomes (1280 << 32) | 720.
std::uint64_t pack_wh(std::uint32_t w, std::uint32_t h) { return (std::uint64_t(w) << 32) | h; }

}  // namespace

// Everything the reader thread touches lives here, shared with the thread: a reader that outlives
// stop() (a device write that hangs) keeps the state and the buffer alive until it ends.
struct FrameBridge::State {
    State(vcam::VirtualCam* v, int n, int w, int h, LogFn l)
        : vcam(v),
          slots(n),
          max_w(w),
          max_h(h),
          slot_size(_slot_size(w, h)),
          size(HEADER + static_cast<std::size_t>(std::max(0, n)) * slot_size),
          log(std::move(l)) {}

    vcam::VirtualCam* const vcam;
    const int slots, max_w, max_h;
    const std::size_t slot_size, size;
    const LogFn log;
    MonotonicClock clock = steady_seconds;
    RaceHooks hooks;

    // Lifecycle: the buffer, the reader's existence, and whether the reader must release the
    // buffer itself because stop() gave up waiting for it.
    std::mutex life;
    std::condition_variable life_cv;
    std::unique_ptr<platform::SharedBuffer> sb;
    // Published with release ordering after the header is zeroed, so a reader that sees the
    // pointer also sees the zeroed header; null means no buffer.
    std::atomic<std::byte*> mem{nullptr};
    std::thread thread;
    std::atomic<bool> alive{false};
    // stop() sets this when it detaches the reader; the reader then releases the buffer on exit
    // and clears the flag.
    bool orphaned = false;

    std::mutex ev_mutex;
    std::condition_variable ev_cv;
    // notify() sets this under ev_mutex, so a notification sent before the reader starts waiting
    // is not lost.
    bool ev = false;
    std::atomic<bool> stop{false};

    // Written by the reader alone (attach resets _last_seq before the reader starts).
    std::atomic<std::uint32_t> last_seq{0};
    std::optional<double> fps_t;
    std::int64_t fps_n = 0;

    std::atomic<std::int64_t> posted{0}, frames{0}, skipped{0}, torn{0}, dropped{0};
    std::atomic<std::uint64_t> last_wh{0};
    std::atomic<std::uint64_t> fmt_raw{0};
    std::atomic<double> ms{0.0}, fps{0.0}, last_frame_t{0.0};

    mutable std::mutex err_mutex;
    std::string error;

    void set_error(std::string text) {
        std::lock_guard g(err_mutex);
        error = std::move(text);
    }

    void log_line(const std::string& line) const {
        if (log) log(line);
    }

    bool use_memory(std::span<std::byte> memory);
    bool read_latest();
    bool take_frame(std::byte* mem, std::uint32_t seq, const FrameHeader& h);
    void record_sent(double end, const FrameHeader& h);
    void release_buffer();
    void wait_for_wakeup();
    void pass();
    static void run(std::shared_ptr<State> s);
};

bool FrameBridge::State::use_memory(std::span<std::byte> memory) {
    if (memory.size() < size) {
        set_error("缓冲区不够大");
        return false;
    }
    if (reinterpret_cast<std::uintptr_t>(memory.data()) % 8 != 0) {
        set_error("缓冲区未按 8 字节对齐");
        return false;
    }
    // A zeroed header has sequence 0, equal to the reset last_seq, so nothing counts as new until
    // the writer publishes.
    std::memset(memory.data(), 0, HEADER);
    last_seq.store(0);
    mem.store(memory.data(), std::memory_order_release);
    return true;
}

void FrameBridge::State::release_buffer() {
    mem.store(nullptr, std::memory_order_release);
    if (!sb) return;
    try {
        sb->close();
    } catch (...) {
        // Releasing is best effort; the buffer counts as released either way.
    }
    sb.reset();
}

void FrameBridge::State::wait_for_wakeup() {
    std::unique_lock lk(ev_mutex);
    // Returns early on a notification, otherwise after POLL, and clears the flag either way.
    ev_cv.wait_for(lk, POLL, [&] { return ev; });
    ev = false;
}

bool FrameBridge::State::read_latest() {
    std::byte* m = mem.load(std::memory_order_acquire);
    if (!m) return false;
    std::uint32_t seq = load_seq(m);
    if (seq == last_seq.load(std::memory_order_relaxed)) return false;
    FrameHeader h;
    bool consistent = false;
    // Reading the sequence again after the fields detects a writer that published in between;
    // after HEADER_TRIES changes the pass gives up and the next wakeup retries.
    for (int i = 0; i < HEADER_TRIES && !consistent; ++i) {
        h = load_header_fields(m);
        if (hooks.after_header_fields) hooks.after_header_fields();
        const std::uint32_t again = load_seq(m);
        consistent = again == seq;
        seq = again;
    }
    if (!consistent) return false;
    // Counts the frames published since the last one taken but never shown: last 10 and seq 13
    // gives 2 skipped. A sequence that went back gives a negative count, which is ignored.
    const std::int64_t d = std::int64_t(seq) - std::int64_t(last_seq.load(std::memory_order_relaxed)) - 1;
    // Stored before the frame is checked, so a bad frame is not retried on the next pass.
    last_seq.store(seq, std::memory_order_relaxed);
    if (d > 0) skipped.fetch_add(d);
    return take_frame(m, seq, h);
}

bool FrameBridge::State::take_frame(std::byte* m, std::uint32_t seq, const FrameHeader& h) {
    const double start = clock();
    if (h.slot >= static_cast<std::uint32_t>(slots) || h.size == 0 || h.size > slot_size || h.width == 0 ||
        h.height == 0) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "帧头非法：seq=%u slot=%u size=%u %ux%u", seq, h.slot, h.size, h.width,
                      h.height);
        set_error(buf);
        dropped.fetch_add(1);
        return false;
    }
    const std::byte* frame = m + HEADER + std::size_t(h.slot) * slot_size;
    // A stride of 0 means rows packed at 4 × width bytes.
    const std::uint64_t stride = h.stride ? h.stride : std::uint64_t(4) * h.width;
    const std::string fmt = format_text(h.fmt);
    Converted c = convert_to_bgr(frame, h.size, h.width, h.height, fmt, stride);
    if (c.bgr.empty()) {
        set_error(std::move(c.error));
        dropped.fetch_add(1);
        return false;
    }
    if (hooks.after_convert) hooks.after_convert();
    // If the writer has published `slots` or more frames since this one, its slot may have been
    // rewritten during conversion. With 3 slots, seq 7 taken and seq 10 now, the frame is
    // discarded as torn.
    if (std::int64_t(load_seq(m)) - std::int64_t(seq) >= slots) {
        torn.fetch_add(1);
        return false;
    }
    const bool sent = vcam ? vcam->send(c.bgr) : true;
    const double end = clock();
    const double t = (end - start) * 1000.0;
    // A moving average that gives the newest conversion time a weight of 0.1, seeded by the first
    // measurement.
    ms.store(frames.load() == 0 ? t : 0.9 * ms.load() + 0.1 * t);
    if (sent) {
        record_sent(end, h);
        return true;
    }
    dropped.fetch_add(1);
    auto err = vcam ? vcam->last_error() : std::nullopt;
    set_error(err && !err->empty() ? *err : "虚拟摄像头写入失败");
    return false;
}

void FrameBridge::State::record_sent(double end, const FrameHeader& h) {
    frames.fetch_add(1);
    last_frame_t.store(wall_seconds());
    last_wh.store(pack_wh(h.width, h.height));
    std::uint64_t raw;
    // The 8 format bytes are copied into one 64-bit value so they are stored atomically; status()
    // copies them back.
    std::memcpy(&raw, h.fmt.data(), 8);
    fmt_raw.store(raw);
    ++fps_n;
    if (!fps_t) {
        fps_t = end;
    } else if (end - *fps_t >= 1.0) {
        fps.store(round_to(double(fps_n) / (end - *fps_t), 1));
        fps_t = end;
        fps_n = 0;
    }
}

FrameBridge::FrameBridge(vcam::VirtualCam* vcam, int slots, int max_w, int max_h, LogFn log)
    : s_(std::make_shared<State>(vcam, slots, max_w, max_h, std::move(log))) {}

FrameBridge::~FrameBridge() { stop(); }

bool FrameBridge::attach(platform::SharedBufferHost& host) {
    std::lock_guard g(s_->life);
    // An existing buffer is kept and reported as success.
    if (s_->sb) return true;
    try {
        auto buffer = host.create_shared_buffer(s_->size);
        if (!buffer || !buffer->data() || buffer->size() < s_->size) throw std::length_error("缓冲区不够大");
        if (!s_->use_memory({buffer->data(), s_->size})) throw std::length_error(error());
        s_->sb = std::move(buffer);
    } catch (const std::exception& e) {
        s_->set_error("创建共享内存失败：" + failure_text(e) + "（WebView2 运行时可能低于 1.0.1661）");
        s_->log_line("帧桥：" + error());
        return false;
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "帧桥：共享内存 %.1f MB 已创建（%d 槽 × %zu 字节）", s_->size / 1e6,
                  s_->slots, s_->slot_size);
    s_->log_line(buf);
    return true;
}

bool FrameBridge::attach_memory(std::span<std::byte> memory) {
    std::lock_guard g(s_->life);
    return s_->use_memory(memory);
}

nlohmann::ordered_json FrameBridge::layout() const {
    nlohmann::ordered_json j;
    j["header"] = HEADER;
    j["slots"] = s_->slots;
    j["slot_size"] = s_->slot_size;
    j["max_w"] = s_->max_w;
    j["max_h"] = s_->max_h;
    return j;
}

bool FrameBridge::post(platform::SharedBufferHost& host) {
    if (!attach(host)) return false;
    // The lock is released between attach() and here, so stop() may have released the buffer in
    // between; that case is reported as a failure.
    std::lock_guard g(s_->life);
    try {
        if (!s_->sb) throw std::runtime_error("共享内存已释放");
        // The layout goes with the buffer so the page can find the header and the slots.
        host.post_shared_buffer_to_script(*s_->sb, layout().dump());
    } catch (const std::exception& e) {
        s_->set_error("投递共享内存失败：" + failure_text(e));
        s_->log_line("帧桥：" + error());
        return false;
    }
    s_->posted.fetch_add(1);
    return true;
}

void FrameBridge::start() {
    std::lock_guard g(s_->life);
    if (s_->alive.load()) return;
    // A reader that has ended still leaves a joinable thread, which must be joined before the
    // member is reassigned.
    if (s_->thread.joinable()) s_->thread.join();  // an earlier reader that has ended
    s_->stop.store(false);
    s_->alive.store(true);
    // The thread holds its own shared_ptr to the state, so the state outlives this object while
    // the reader runs.
    s_->thread = std::thread(&State::run, s_);
}

void FrameBridge::stop(double wait_s) {
    s_->stop.store(true);
    // Wakes a reader waiting in wait_for_wakeup at once rather than after POLL.
    notify();
    std::unique_lock lk(s_->life);
    if (s_->thread.joinable()) {
        // A reader calling stop() cannot join itself, so it is handled like one that did not end
        // in time.
        const bool self = s_->thread.get_id() == std::this_thread::get_id();
        const bool ended =
            !self && s_->life_cv.wait_for(lk, std::chrono::duration<double>(std::max(0.0, wait_s)),
                                          [&] { return !s_->alive.load(); });
        if (ended) {
            s_->thread.join();
        } else {
            // The reader may still be reading the buffer: it releases the buffer when it ends.
            s_->orphaned = true;
            s_->thread.detach();
            s_->log_line("帧桥：读线程未能按时退出，共享内存留待其退出后释放");
            return;
        }
    }
    // With no reader, or after joining it, the buffer is released here; an earlier detached reader
    // that still runs keeps it.
    if (!s_->orphaned) s_->release_buffer();
}

void FrameBridge::notify() {
    {
        std::lock_guard g(s_->ev_mutex);
        s_->ev = true;
    }
    s_->ev_cv.notify_one();
}

bool FrameBridge::read_latest() { return s_->read_latest(); }

nlohmann::ordered_json FrameBridge::status() const {
    // Each field is loaded on its own, so the figures can come from slightly different moments.
    const State& s = *s_;
    const std::uint64_t wh = s.last_wh.load();
    std::array<char, 8> raw;
    const std::uint64_t f = s.fmt_raw.load();
    std::memcpy(raw.data(), &f, 8);
    const double last = s.last_frame_t.load();
    nlohmann::ordered_json j;
    j["attached"] = s.mem.load() != nullptr;
    j["posted"] = s.posted.load();
    j["running"] = s.alive.load();
    j["frames"] = s.frames.load();
    j["skipped"] = s.skipped.load();
    j["torn"] = s.torn.load();
    j["dropped"] = s.dropped.load();
    j["fps"] = round_to(s.fps.load(), 1);
    j["ms"] = round_to(s.ms.load(), 2);
    j["size"] = {std::uint32_t(wh >> 32), std::uint32_t(wh & 0xFFFFFFFFu)};
    j["fmt"] = format_text(raw);
    j["age_s"] = last == 0.0 ? nlohmann::ordered_json(nullptr)
                             : nlohmann::ordered_json(round_to(wall_seconds() - last, 1));
    j["error"] = error();
    return j;
}

std::string FrameBridge::error() const {
    std::lock_guard g(s_->err_mutex);
    return s_->error;
}

void FrameBridge::set_error(std::string text) { s_->set_error(std::move(text)); }

std::int64_t FrameBridge::posted() const { return s_->posted.load(); }
int FrameBridge::slots() const { return s_->slots; }
std::size_t FrameBridge::slot_size() const { return s_->slot_size; }
std::size_t FrameBridge::size() const { return s_->size; }

// The reader calls the clock and hooks without a lock, so set them while no reader runs.
void FrameBridge::set_clock(MonotonicClock clock) { s_->clock = std::move(clock); }
void FrameBridge::set_race_hooks(RaceHooks hooks) { s_->hooks = std::move(hooks); }

void FrameBridge::State::pass() {
    try {
        // Any exception from a frame is caught here, so one bad frame never ends the reader.
        read_latest();
    } catch (const std::exception& e) {
        set_error(failure_text(e));
        dropped.fetch_add(1);
        std::this_thread::sleep_for(FAILURE_PAUSE);
    } catch (...) {
        set_error("unknown: 未知错误");
        dropped.fetch_add(1);
        std::this_thread::sleep_for(FAILURE_PAUSE);
    }
}

void FrameBridge::State::run(std::shared_ptr<State> s) {
    pthread_setname_np(pthread_self(), "krvn-bridge");
    s->log_line("帧桥：读线程启动");
    while (!s->stop.load()) {
        s->wait_for_wakeup();
        if (s->stop.load() || !s->mem.load(std::memory_order_acquire)) break;
        s->pass();
    }
    s->log_line("帧桥：读线程退出");
    // Taken under life, so the orphaned check and the alive flag change in step with stop()'s
    // wait.
    std::lock_guard g(s->life);
    if (s->orphaned) {
        s->release_buffer();
        s->orphaned = false;
    }
    s->alive.store(false);
    // Wakes a stop() that is waiting in life_cv for alive to turn false.
    s->life_cv.notify_all();
}

}  // namespace krvn::bridge
