// The frame path end to end: the frame writer tool, a separate process, writes frames into named
// shared memory; the bridge reader takes them and the virtual camera writes them to a fake device.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "desktop/bridge/frame_bridge.h"
#include "desktop/bridge/frame_header.h"
#include "desktop/vcam/virtual_cam.h"
#include "platform/shared_buffer.h"
#include "tools/frame_source.h"
#include "unit/vcam_fake_devices.h"

extern char** environ;

namespace krvn::bridge {
namespace {

const std::string WRITER = KRVN_BINARY_DIR "/tools/frame_writer";

int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The writer draws the pattern in the byte order its format names, so every format converts back
// to the same BGR picture.
cv::Mat pattern_bgr(std::uint32_t n, int w, int h) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto c = tools::pattern_pixel(n, x, y);
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(c.b, c.g, c.r);
        }
    return m;
}

struct WriterRun {
    const char* what;
    int w, h;
    std::string format;
    int stride;
    int out_w, out_h;
    int fps, count;
};

class FramePath : public ::testing::TestWithParam<WriterRun> {};

TEST_P(FramePath, WriterFramesReachTheDeviceAtTheFixedSize) {
    const WriterRun& r = GetParam();
    ASSERT_EQ(access(WRITER.c_str(), X_OK), 0) << "build the frame_writer tool first: " << WRITER;
    testing::FakeVideoRoot root;
    auto device = root.add_file(3, "RO zidad");
    vcam::VirtualCam cam(r.out_w, r.out_h, 30);
    ASSERT_EQ(cam.open(), "RO zidad");

    const std::string name = "/krvn-test-" + std::to_string(getpid()) + "-" + r.what;
    platform::PosixSharedMemory::unlink(name);
    FrameBridge bridge(&cam, SLOTS, 1280, 720, [](std::string_view) {});
    auto shm = platform::PosixSharedMemory::create_or_open(name, bridge.size());
    ASSERT_TRUE(bridge.attach_memory({shm->data(), shm->size()}));
    bridge.start();

    ASSERT_EQ(
        run({WRITER, "--shm", name, "--max-w", "1280", "--max-h", "720", "--width", std::to_string(r.w),
             "--height", std::to_string(r.h), "--format", r.format, "--stride", std::to_string(r.stride),
             "--fps", std::to_string(r.fps), "--count", std::to_string(r.count)}),
        0);
    auto taken = [&] {
        auto s = bridge.status();
        return s["frames"].get<int>() + s["skipped"].get<int>() + s["torn"].get<int>() +
               s["dropped"].get<int>();
    };
    ASSERT_TRUE(testing::wait_until([&] { return taken() == r.count; })) << bridge.status().dump();
    bridge.stop();
    platform::PosixSharedMemory::unlink(name);

    auto s = bridge.status();
    // A reader slowed down (a loaded machine, a sanitizer build) may find frames torn; those are
    // discarded, never sent, which the pixel check below makes sure of.
    EXPECT_EQ(s["dropped"], 0);
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["size"], (nlohmann::json{r.w, r.h}));
    EXPECT_EQ(s["fmt"], r.format);
    EXPECT_GT(s["frames"].get<int>(), 0);

    // Every frame on the device is the next pattern frame the reader took, at the output size.
    auto bytes = testing::read_all(device);
    const std::size_t n = std::size_t(r.out_w) * r.out_h * 3;
    ASSERT_EQ(bytes.size() % n, 0u);
    ASSERT_EQ(bytes.size() / n, s["frames"].get<std::size_t>());
    EXPECT_EQ(cam.frames(), bytes.size() / n);
    std::uint32_t next = 0;
    for (std::size_t off = 0; off < bytes.size(); off += n) {
        cv::Mat got(r.out_h, r.out_w, CV_8UC3, bytes.data() + off);
        bool found = false;
        for (; next < std::uint32_t(r.count) && !found; ++next) {
            cv::Mat want = pattern_bgr(next, r.w, r.h);
            if (want.size() != got.size()) cv::resize(want, want, got.size());
            found = cv::norm(got, want, cv::NORM_INF) == 0;
        }
        ASSERT_TRUE(found) << "device frame " << off / n << " is no pattern frame after " << next;
    }
    EXPECT_EQ(next, std::uint32_t(r.count)) << "the last frame written is the last one on the device";
}

INSTANTIATE_TEST_SUITE_P(
    Writer, FramePath,
    ::testing::Values(WriterRun{"scaled_down", 640, 480, "RGBA", 0, 320, 240, 60, 40},
                      WriterRun{"stretched_up", 160, 90, "BGRA", 0, 320, 240, 30, 20},
                      WriterRun{"padded_rows_lower_case", 320, 240, "bgrx", 1296, 320, 240, 60, 30},
                      WriterRun{"hd_padded_into_360p", 1280, 720, "RGBX", 5124, 640, 360, 30, 10}),
    [](const auto& info) { return std::string(info.param.what); });

// A page that starts counting again (a navigation) is followed without loss of frames or pixels.
TEST(FramePathRestart, SeqStartingAgainIsANewFrameNotSkippedOrTorn) {
    ASSERT_EQ(access(WRITER.c_str(), X_OK), 0) << "build the frame_writer tool first: " << WRITER;
    const std::string name = "/krvn-test-" + std::to_string(getpid()) + "-restart";
    platform::PosixSharedMemory::unlink(name);
    FrameBridge bridge(nullptr, SLOTS, 64, 48, [](std::string_view) {});
    auto shm = platform::PosixSharedMemory::create_or_open(name, bridge.size());
    ASSERT_TRUE(bridge.attach_memory({shm->data(), shm->size()}));
    const std::vector<std::string> args = {WRITER,    "--shm", name,      "--max-w", "64",
                                           "--max-h", "48",    "--width", "16",      "--height",
                                           "8",       "--fps", "1000",    "--count", "5"};
    ASSERT_EQ(run(args), 0);
    EXPECT_TRUE(bridge.read_latest());
    EXPECT_EQ(bridge.status()["skipped"], 4);
    auto again = args;
    again.push_back("--restart");
    again[again.size() - 2] = "3";
    ASSERT_EQ(run(again), 0);  // seq 1..3 after 5
    EXPECT_TRUE(bridge.read_latest());
    auto s = bridge.status();
    EXPECT_EQ(s["frames"], 2);
    EXPECT_EQ(s["skipped"], 4);
    EXPECT_EQ(s["torn"], 0);
    EXPECT_EQ(load_seq(shm->data()), 3u);
    // The second writer began after the newest frame's slot (1): slots 2, 0, 1.
    EXPECT_EQ(load_header_fields(shm->data()).slot, 1u);
    platform::PosixSharedMemory::unlink(name);
}

}  // namespace
}  // namespace krvn::bridge
