// The frame path: read_latest (header, conversion, torn test, device write) against memcpy of the
// same frame bytes, measured interleaved in the same benchmark; and a page-like writer at 30 and
// 60 fps for 10 s with the real reader thread.
//
// The device is a real write path: a regular file under a temporary device root in /dev/shm, the
// way tests present a V4L2 loopback device. Frames are appended to it, so the benchmark empties
// it (ftruncate, outside the timed part) after every frame. The writer benchmark's device is a
// FIFO drained by a thread of its own, so ten seconds of frames need no disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "desktop/bridge/frame_bridge.h"
#include "desktop/bridge/frame_header.h"
#include "desktop/vcam/virtual_cam.h"
#include "platform/shared_buffer.h"
#include "tools/frame_source.h"

namespace {

using namespace krvn;
using clk = std::chrono::steady_clock;

// A device root with one device, "RO zidad", as a regular file or a FIFO.
class BenchDevice {
  public:
    explicit BenchDevice(bool fifo) {
        root_ = std::filesystem::path("/dev/shm") / ("krvn-bench-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "sys/class/video4linux/video0");
        std::filesystem::create_directories(root_ / "dev");
        std::ofstream(root_ / "sys/class/video4linux/video0/name") << "RO zidad\n";
        node_ = root_ / "dev/video0";
        if (fifo)
            mkfifo(node_.c_str(), 0600);
        else
            std::ofstream(node_).flush();
        setenv("KRVN_SYSFS_ROOT", (root_ / "sys").c_str(), 1);
        setenv("KRVN_DEV_ROOT", (root_ / "dev").c_str(), 1);
    }
    ~BenchDevice() { std::filesystem::remove_all(root_); }
    const std::filesystem::path& node() const { return node_; }

  private:
    std::filesystem::path root_, node_;
};

double ms_since(clk::time_point t) {
    return std::chrono::duration<double, std::milli>(clk::now() - t).count();
}

// read_latest of one w x h RGBA frame into an out_w x out_h device (0: no device), and memcpy of
// the same frame bytes, alternating which goes first.
void BM_ReadLatest(benchmark::State& state) {
    const int w = state.range(0), h = state.range(1), out_w = state.range(2), out_h = state.range(3);
    BenchDevice dev(false);
    std::unique_ptr<vcam::VirtualCam> cam;
    if (out_w) {
        cam = std::make_unique<vcam::VirtualCam>(out_w, out_h, 30);
        cam->open();
    }
    bridge::FrameBridge br(cam.get(), bridge::SLOTS, 1920, 1080, [](std::string_view) {});
    auto shm = platform::MemfdSharedBuffer::create(br.size());
    br.attach_memory({shm->data(), shm->size()});
    tools::FrameSource src({shm->data(), shm->size()}, bridge::SLOTS, br.slot_size());
    src.write({std::uint32_t(w), std::uint32_t(h), "RGBA", 0}, 1, 1);
    const std::size_t bytes = std::size_t(w) * h * 4;
    std::vector<std::byte> dst(bytes);
    const std::byte* frame = src.slot_data(0);
    const int dev_fd = open(dev.node().c_str(), O_WRONLY);
    std::uint32_t seq = 1;
    double read_ms = 0, copy_ms = 0;
    bool ok = true;
    for (auto _ : state) {
        bridge::store_seq(shm->data(), ++seq);  // the same frame published again
        const bool copy_first = seq % 2;
        auto t = clk::now();
        if (copy_first) {
            std::memcpy(dst.data(), frame, bytes);
            benchmark::ClobberMemory();
            copy_ms += ms_since(t);
            t = clk::now();
        }
        ok &= br.read_latest();
        const double r = ms_since(t);
        read_ms += r;
        if (!copy_first) {
            t = clk::now();
            std::memcpy(dst.data(), frame, bytes);
            benchmark::ClobberMemory();
            copy_ms += ms_since(t);
        }
        state.SetIterationTime(r / 1000.0);
        if (dev_fd >= 0) ftruncate(dev_fd, 0);
    }
    if (dev_fd >= 0) close(dev_fd);
    if (!ok) state.SkipWithError("a frame did not reach the device");
    const double n = double(state.iterations());
    state.counters["read_ms"] = read_ms / n;
    state.counters["memcpy_ms"] = copy_ms / n;
    state.counters["x_memcpy"] = read_ms / copy_ms;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}
BENCHMARK(BM_ReadLatest)
    ->ArgNames({"w", "h", "out_w", "out_h"})
    ->Args({1920, 1080, 1920, 1080})
    ->Args({1920, 1080, 1280, 720})
    ->Args({1280, 720, 1280, 720})
    ->Args({1920, 1080, 0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The device write alone: one BGR frame appended to the fake device file, as VirtualCam::send
// writes it, against memcpy of the same bytes. Separates the stand-in device's cost from the
// bridge's in the figures above.
void BM_DeviceWrite(benchmark::State& state) {
    const int w = state.range(0), h = state.range(1);
    BenchDevice dev(false);
    vcam::VirtualCam cam(w, h, 30);
    cam.open();
    cv::Mat frame(h, w, CV_8UC3, cv::Scalar(1, 2, 3));
    std::vector<std::uint8_t> dst(frame.total() * 3);
    const int dev_fd = open(dev.node().c_str(), O_WRONLY);
    double write_ms = 0, copy_ms = 0;
    for (auto _ : state) {
        auto t = clk::now();
        std::memcpy(dst.data(), frame.data, dst.size());
        benchmark::ClobberMemory();
        copy_ms += ms_since(t);
        t = clk::now();
        if (!cam.send(frame)) state.SkipWithError("device write failed");
        const double r = ms_since(t);
        write_ms += r;
        state.SetIterationTime(r / 1000.0);
        ftruncate(dev_fd, 0);
    }
    close(dev_fd);
    state.counters["write_ms"] = write_ms / double(state.iterations());
    state.counters["memcpy_ms"] = copy_ms / double(state.iterations());
    state.counters["x_memcpy"] = write_ms / copy_ms;
}
BENCHMARK(BM_DeviceWrite)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// CPU seconds (user + system) of this process's thread with the given name.
double thread_cpu_s(const std::string& name) {
    for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (c != name) continue;
        std::ifstream stat(t.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream rest(all.substr(all.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    return -1;
}

// A page writing 1920 x 1080 RGBA frames at the given rate for 10 s (copying prepared pixels into
// the slots in turn, header, seq last, notification); the reader thread sends them to a 1280 x 720
// FIFO device.
void BM_WriterAtRate(benchmark::State& state) {
    const int fps = state.range(0);
    const auto duration = std::chrono::seconds(state.range(1));
    const std::uint32_t w = 1920, h = 1080;
    BenchDevice dev(true);
    const int rd = open(dev.node().c_str(), O_RDONLY | O_NONBLOCK);
    fcntl(rd, F_SETPIPE_SZ, 1 << 20);
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        std::vector<char> buf(1 << 20);
        while (draining.load()) {
            if (read(rd, buf.data(), buf.size()) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    vcam::VirtualCam cam(1280, 720, fps);
    cam.open();
    bridge::FrameBridge br(&cam, bridge::SLOTS, 1920, 1080, [](std::string_view) {});
    auto shm = platform::MemfdSharedBuffer::create(br.size());
    br.attach_memory({shm->data(), shm->size()});

    // Three prepared frames, as the page has them decoded before copying them in.
    std::vector<std::vector<std::byte>> frames;
    {
        auto scratch = platform::MemfdSharedBuffer::create(br.size());
        tools::FrameSource draw({scratch->data(), scratch->size()}, bridge::SLOTS, br.slot_size());
        for (std::uint32_t i = 0; i < 3; ++i) {
            draw.write({w, h, "RGBA", 0}, i, i + 1);
            frames.emplace_back(draw.slot_data(i), draw.slot_data(i) + std::size_t(w) * h * 4);
        }
    }
    for (auto _ : state) {
        br.start();
        const double cpu0 = thread_cpu_s("krvn-bridge");
        const auto t0 = clk::now();
        const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
        std::uint32_t seq = 0;
        bridge::FrameHeader hd{w, h, w * h * 4, 0, 0, {'R', 'G', 'B', 'A'}};
        for (std::uint32_t n = 0; clk::now() - t0 < duration; ++n) {
            std::this_thread::sleep_until(t0 + n * period);
            hd.slot = n % bridge::SLOTS;
            std::memcpy(shm->data() + bridge::HEADER + hd.slot * br.slot_size(), frames[n % 3].data(),
                        hd.size);
            bridge::store_header_fields(shm->data(), hd, 0);
            bridge::store_seq(shm->data(), ++seq);
            br.notify();
        }
        const auto last = seq;
        auto st = br.status();
        const auto settle = clk::now() + std::chrono::seconds(2);
        while (clk::now() < settle && st["frames"].get<long>() + st["skipped"].get<long>() +
                                              st["torn"].get<long>() + st["dropped"].get<long>() <
                                          long(last)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            st = br.status();
        }
        const double cpu = thread_cpu_s("krvn-bridge") - cpu0;
        br.stop();
        state.counters["published"] = last;
        state.counters["frames"] = st["frames"].get<double>();
        state.counters["skipped"] = st["skipped"].get<double>();
        state.counters["torn"] = st["torn"].get<double>();
        state.counters["dropped"] = st["dropped"].get<double>();
        state.counters["fps"] = st["fps"].get<double>();
        state.counters["ms"] = st["ms"].get<double>();
        state.counters["reader_cpu_s"] = cpu;
        state.counters["reader_cpu_pct"] = 100.0 * cpu / std::chrono::duration<double>(duration).count();
    }
    draining = false;
    drain.join();
    close(rd);
}
BENCHMARK(BM_WriterAtRate)
    ->ArgNames({"fps", "seconds"})
    ->Args({30, 10})
    ->Args({60, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
