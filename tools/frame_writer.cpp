// Plays the page's part on a named shared-memory frame buffer: writes test-pattern frames at a
// given rate, following the writer's duties, so the bridge reader can be driven from outside.
//
//   frame_writer --shm /name [--create] [--slots 3] [--max-w 1920] [--max-h 1080]
//                [--width 640] [--height 480] [--format RGBA] [--stride 0]
//                [--fps 30] [--count N | --duration SECONDS] [--restart] [--restart-every K]
//
// --create sizes a new buffer for the geometry; without it the buffer must exist. seq goes on from
// the header's value unless --restart (start at 1, like a new page); --restart-every K starts
// again at 1 after every K frames. The frame index n (0, 1, ...) selects the test pattern. At the
// end one JSON line reports {"frames":..,"last_seq":..}. There is no web view to post the frame
// notification to; the reader finds each frame by polling seq.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "platform/shared_buffer.h"
#include "tools/frame_source.h"

namespace {

struct Options {
    std::string shm;
    bool create = false, restart = false;
    int slots = krvn::bridge::SLOTS, max_w = 1920, max_h = 1080;
    krvn::tools::FrameSpec frame;
    double fps = 30, duration = 0;
    long long count = -1, restart_every = 0;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "frame_writer: %s\n", why.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    std::map<std::string, std::string> kv;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--create")
            o.create = true;
        else if (a == "--restart")
            o.restart = true;
        else if (a.rfind("--", 0) == 0 && i + 1 < argc)
            kv[a.substr(2)] = argv[++i];
        else
            usage("unexpected argument " + a);
    }
    auto num = [&](const char* k, auto& out) {
        if (auto it = kv.find(k); it != kv.end()) {
            out = static_cast<std::remove_reference_t<decltype(out)>>(std::stod(it->second));
            kv.erase(it);
        }
    };
    if (auto it = kv.find("shm"); it != kv.end()) o.shm = it->second, kv.erase(it);
    if (auto it = kv.find("format"); it != kv.end()) o.frame.format = it->second, kv.erase(it);
    num("slots", o.slots);
    num("max-w", o.max_w);
    num("max-h", o.max_h);
    num("width", o.frame.width);
    num("height", o.frame.height);
    num("stride", o.frame.stride);
    num("fps", o.fps);
    num("count", o.count);
    num("duration", o.duration);
    num("restart-every", o.restart_every);
    if (!kv.empty()) usage("unknown option --" + kv.begin()->first);
    if (o.shm.empty()) usage("--shm is required");
    if (o.slots < 1 || o.fps <= 0) usage("bad --slots or --fps");
    if (o.count < 0 && o.duration <= 0) usage("give --count or --duration");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::size_t slot_size = krvn::bridge::_slot_size(o.max_w, o.max_h);
    const std::size_t size = krvn::bridge::HEADER + std::size_t(o.slots) * slot_size;
    std::unique_ptr<krvn::platform::PosixSharedMemory> shm;
    try {
        shm = o.create ? krvn::platform::PosixSharedMemory::create_or_open(o.shm, size)
                       : krvn::platform::PosixSharedMemory::open_existing(o.shm);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "frame_writer: %s\n", e.what());
        return 1;
    }
    if (shm->size() < size) usage("buffer smaller than the geometry");
    krvn::tools::FrameSource source({shm->data(), size}, o.slots, slot_size);
    if (!source.fits(o.frame)) usage("frame does not fit a slot");

    using clock = std::chrono::steady_clock;
    const auto period =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / o.fps));
    const auto t0 = clock::now();
    const auto end =
        t0 + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(o.duration));
    std::uint32_t seq = o.restart ? 0 : source.current_seq();
    long long n = 0;
    for (; o.count < 0 ? clock::now() < end : n < o.count; ++n) {
        std::this_thread::sleep_until(t0 + n * period);
        if (o.restart_every > 0 && n > 0 && n % o.restart_every == 0) seq = 0;
        const double ts = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        source.write(o.frame, static_cast<std::uint32_t>(n), ++seq, ts);
    }
    std::printf("{\"frames\":%lld,\"last_seq\":%u}\n", n, seq);
    return 0;
}
