/*
 * Drives the virtual camera against fake video device folders to check which device it opens, how
 * frames reach the device, and what the sample dump saves. Frames are deterministic patterns, so a
 * device file can be cut back into frames of width x height x 3 bytes and compared byte for byte
 * with what was sent, after the same cv::resize the camera applies. The dump tests start a dump,
 * send frames, then poll dump_status with wait_until, since saving finishes after send returns.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "desktop/vcam/virtual_cam.h"
#include "vcam_fake_devices.h"

namespace krvn::vcam {
namespace {

using testing::FakeVideoRoot;
using testing::read_all;
using testing::TempDir;
using testing::wait_until;

// The uchar casts wrap each value modulo 256, and the seed shifts all three channels, so different
// seeds give different frames; for example, seed 0 at x=1, y=2 gives (1, 6, 3).
cv::Mat pattern(int w, int h, int seed) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x + seed), uchar(y * 3 + seed), uchar(x ^ y ^ seed));
    return m;
}

// The frames a regular-file device received, each width x height x 3 bytes.
std::vector<cv::Mat> frames_in(const std::filesystem::path& file, int w, int h) {
    auto bytes = read_all(file);
    // For a 160x90 frame n is 43200 bytes; a length that is not a multiple of n means a frame was
    // only partly written.
    const std::size_t n = std::size_t(w) * h * 3;
    EXPECT_EQ(bytes.size() % n, 0u) << "partial frame in device file";
    std::vector<cv::Mat> out;
    for (std::size_t off = 0; off + n <= bytes.size(); off += n)
        out.push_back(cv::Mat(h, w, CV_8UC3, bytes.data() + off).clone());
    return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    // Size and type are checked first because cv::norm needs matching inputs; a NORM_INF of zero
    // means no channel byte differs.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// A fallback device file at index 1 comes before ours at index 2, yet open picks ours; the webcam
// at index 0 is listed with no node.
TEST(VirtualCam, OpensOurDeviceFirstAndRecoversItsListedName) {
    FakeVideoRoot root;
    root.list(0, "Integrated Webcam");
    root.add_file(1, "OBS Virtual Camera");
    root.add_file(2, "RO zidad");
    VirtualCam cam(64, 48, 30);
    EXPECT_FALSE(cam.opened());
    EXPECT_FALSE(cam.backend());
    EXPECT_EQ(cam.open(), "RO zidad");  // the library reports only "RO"
    EXPECT_TRUE(cam.opened());
    EXPECT_EQ(cam.backend(), "unitycapture");
    EXPECT_EQ(cam.device(), "RO zidad");
    EXPECT_FALSE(cam.last_error());
}

TEST(VirtualCam, FallsBackToObsWhenOurDeviceDoesNotOpen) {
    struct Case {
        const char* what;
        std::function<void(FakeVideoRoot&)> ours;
    };
    // Each case leaves our device unusable in a different way; the fallback device at index 5 must
    // then open and take one 32x24 frame, which is 2304 bytes.
    const Case cases[] = {
        {"not installed", [](FakeVideoRoot&) {}},
        {"listed without a node", [](FakeVideoRoot& r) { r.list(0, "RO zidad"); }},
        {"not a V4L2 device", [](FakeVideoRoot& r) { r.add_symlink(0, "RO zidad", "/dev/null"); }},
        {"FIFO without a reader", [](FakeVideoRoot& r) { r.add_fifo(0, "RO zidad"); }},
    };
    for (const auto& c : cases) {
        FakeVideoRoot root;
        c.ours(root);
        root.add_file(5, "OBS Virtual Camera");
        VirtualCam cam(32, 24, 30);
        EXPECT_EQ(cam.open(), "OBS Virtual Camera") << c.what;
        EXPECT_EQ(cam.backend(), "obs") << c.what;
        EXPECT_TRUE(cam.send(pattern(32, 24, 1))) << c.what;
        EXPECT_EQ(read_all(root.node(5)).size(), 32u * 24 * 3) << c.what;
    }
}

// Only a device with an unrelated name exists, so open throws, the same message is kept in
// last_error, and a later send fails instead of writing.
TEST(VirtualCam, NoDeviceFailsWithTheDriverMessage) {
    FakeVideoRoot root;
    root.add_file(0, "Integrated Webcam");
    VirtualCam cam(32, 24, 30);
    try {
        cam.open();
        FAIL() << "open succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), NO_DRIVER_MSG);
    }
    EXPECT_EQ(cam.last_error(), NO_DRIVER_MSG);
    EXPECT_FALSE(cam.opened());
    EXPECT_FALSE(cam.send(pattern(32, 24, 1)));
    // The message's first newline comes right after the first sentence; the position is counted in
    // UTF-8 bytes, since std::string::size counts bytes.
    EXPECT_EQ(NO_DRIVER_MSG.find('\n'), std::string("没有找到虚拟摄像头驱动。").size());
}

// Every input is scaled to the open size, 160x90. The expected frame is made with cv::resize using
// its default interpolation, so the camera has to scale the same way to match byte for byte, while
// a 160x90 input passes through unchanged.
TEST(VirtualCam, EveryFrameReachesTheDeviceAtTheFixedSize) {
    struct Case {
        int w, h;
    };
    const Case cases[] = {{1920, 1080}, {640, 480}, {160, 90}, {64, 36}};
    FakeVideoRoot root;
    auto node = root.add_file(0, "RO zidad");
    VirtualCam cam(160, 90, 30);
    cam.open();
    std::vector<cv::Mat> expected;
    for (const auto& c : cases) {
        cv::Mat in = pattern(c.w, c.h, c.w);
        ASSERT_TRUE(cam.send(in));
        cv::Mat want;
        if (c.w == 160 && c.h == 90)
            want = in;
        else
            cv::resize(in, want, cv::Size(160, 90));
        expected.push_back(want);
    }
    // Rows that are not contiguous (a region of a larger image) arrive as the region's pixels.
    cv::Mat big = pattern(400, 200, 7);
    // A 160-pixel-wide region of a 400-pixel-wide image has rows 1200 bytes apart but only 480
    // bytes long, so the camera must copy it row by row; clone gives the contiguous bytes the
    // device should hold.
    cv::Mat roi = big(cv::Rect(10, 20, 160, 90));
    ASSERT_FALSE(roi.isContinuous());
    ASSERT_TRUE(cam.send(roi));
    expected.push_back(roi.clone());

    auto got = frames_in(node, 160, 90);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], expected[i])) << "frame " << i;
    // frames() counts the five successful sends.
    EXPECT_EQ(cam.frames(), expected.size());
}

TEST(VirtualCam, SizeChangesOnlyWhileClosedAndOpenAndCloseKeepTheirNames) {
    FakeVideoRoot root;
    auto node = root.add_file(0, "RO zidad");
    VirtualCam cam(64, 48, 30);
    cam.open();
    // While the camera is open, set_size leaves the width at 64.
    cam.set_size(32, 24);
    EXPECT_EQ(cam.width(), 64);
    // A second open returns the same name without looking for the device again.
    root.unlist(0);
    EXPECT_EQ(cam.open(), "RO zidad");
    ASSERT_TRUE(cam.send(pattern(64, 48, 1)));

    // A second close does no harm. Closing keeps the backend and device names, leaves last_error
    // empty, and a send while closed fails without being counted.
    cam.close();
    cam.close();
    EXPECT_FALSE(cam.opened());
    EXPECT_EQ(cam.backend(), "unitycapture");
    EXPECT_EQ(cam.device(), "RO zidad");
    EXPECT_FALSE(cam.send(pattern(64, 48, 2)));
    EXPECT_FALSE(cam.last_error());
    EXPECT_EQ(cam.frames(), 1u);

    // While closed, the new size takes effect. After relisting, the 64x48 pattern is scaled to
    // 32x24, so the file holds 9216 + 2304 = 11520 bytes across two frames.
    cam.set_size(32, 24);
    EXPECT_EQ(cam.width(), 32);
    root.list(0, "RO zidad");
    cam.open();
    ASSERT_TRUE(cam.send(pattern(64, 48, 3)));
    EXPECT_EQ(read_all(node).size(), 64u * 48 * 3 + 32u * 24 * 3);
    EXPECT_EQ(cam.frames(), 2u);
}

TEST(VirtualCam, FifoDeviceGetsWholeFramesAndAFailedWriteKeepsTheDeviceOpen) {
    FakeVideoRoot root;
    auto node = root.add_fifo(0, "RO zidad");
    // The read end is opened first, without blocking, so the camera's open of the write end finds
    // a reader; the drain thread then switches it to blocking reads.
    int rd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    VirtualCam cam(320, 240, 30);  // 230400 bytes: more than the pipe holds, written in pieces
    cam.open();
    cv::Mat in = pattern(320, 240, 9);
    std::vector<unsigned char> got;
    std::thread drain([&] {
        ::fcntl(rd, F_SETFL, 0);
        std::vector<unsigned char> buf(65536);
        // Reads until a whole frame, 230400 bytes, has arrived, or until read reports end of file
        // or an error.
        while (got.size() < in.total() * 3) {
            ssize_t n = ::read(rd, buf.data(), buf.size());
            if (n <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    });
    EXPECT_TRUE(cam.send(in));
    drain.join();
    ASSERT_EQ(got.size(), in.total() * 3);
    EXPECT_EQ(0, std::memcmp(got.data(), in.data, got.size()));

    ::close(rd);  // the reader went away: the write fails, the program lives on
    // For send to return false here, the write must fail with EPIPE rather than SIGPIPE ending the
    // process. The failure text goes to last_error, the camera stays open, and frames() still
    // counts only the first frame.
    EXPECT_FALSE(cam.send(in));
    ASSERT_TRUE(cam.last_error());
    EXPECT_NE(cam.last_error()->find("Broken pipe"), std::string::npos) << *cam.last_error();
    EXPECT_TRUE(cam.opened());
    EXPECT_EQ(cam.frames(), 1u);
}

class SampleDumpTest : public ::testing::Test {
  protected:
    // The device is added and opened before each test, so every send in the dump tests reaches a
    // regular file.
    SampleDumpTest() {
        node_ = root_.add_file(0, "RO zidad");
        cam_.open();
    }
    // Sends frames first..last (inclusive) with the frame number as the pattern seed.
    void send_range(int first, int last) {
        for (int i = first; i <= last; ++i) ASSERT_TRUE(cam_.send(pattern(16, 12, i)));
    }
    // Compares the state field of dump_status, the value that wait_until polls.
    bool state_is(const std::string& s) { return cam_.dump_status()["state"] == s; }

    FakeVideoRoot root_;
    TempDir out_;
    std::filesystem::path node_;
    // Declared last, so it is built after the fake root and the output folder and destroyed before
    // them.
    VirtualCam cam_{16, 12, 30};
};

TEST_F(SampleDumpTest, KeepsEveryNthWrittenFrameAndSavesThemInOrder) {
    EXPECT_EQ(cam_.dump_status().dump(), R"({"state":"idle"})");
    send_range(1, 5);  // before the start: not counted
    const auto dir = out_.path() / "a" / "b";
    ASSERT_TRUE(cam_.dump_start(dir, 30, 3));
    EXPECT_EQ(cam_.dump_status().dump(), R"({"state":"collecting","got":0,"count":30,"saved":0,"dir":")" +
                                             dir.string() + R"(","error":null})");
    // With every 3, only frame 103 of frames 101 to 103 is kept, so got is 1.
    send_range(101, 103);
    EXPECT_EQ(cam_.dump_status()["got"], 1);
    EXPECT_FALSE(cam_.dump_start(out_.path() / "other", 5, 1));  // still collecting
    // Frames 101 to 190 are 90 frames; keeping every third keeps 103, 106, and so on up to 190,
    // which is 30 frames and ends the collection.
    send_range(104, 190);
    ASSERT_TRUE(wait_until([&] { return state_is("done"); }));
    auto st = cam_.dump_status();
    EXPECT_EQ(st["saved"], 30);
    // Once saving is done, got reads 0 again, while saved and dir describe the finished job.
    EXPECT_EQ(st["got"], 0);
    EXPECT_EQ(st["dir"], dir.string());
    for (int i = 0; i < 30; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "vcam_%03d.png", i);
        cv::Mat png = cv::imread((dir / name).string(), cv::IMREAD_COLOR);
        // File i holds seed 100 + 3(i + 1): vcam_000 is frame 103 and vcam_029 is frame 190.
        EXPECT_TRUE(same(png, pattern(16, 12, 100 + 3 * (i + 1)))) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "vcam_030.png"));
    // The refused second start never created its folder.
    EXPECT_FALSE(std::filesystem::exists(out_.path() / "other"));
}

TEST_F(SampleDumpTest, WritingStateAndANewDumpWhileTheOldOneWrites) {
    const auto first = out_.path() / "first";
    std::filesystem::create_directories(first);
    // The writer blocks opening its first file until the test reads it.
    ASSERT_EQ(::mkfifo((first / "vcam_000.png").c_str(), 0600), 0);
    ASSERT_TRUE(cam_.dump_start(first, 2, 0));  // every 0 behaves as 1
    send_range(1, 2);
    // Both frames were kept, but the writer is stuck opening the FIFO, so the state is writing
    // with nothing saved yet.
    auto st = cam_.dump_status();
    EXPECT_EQ(st["state"], "writing");
    EXPECT_EQ(st["got"], 2);
    EXPECT_EQ(st["saved"], 0);

    const auto second = out_.path() / "second";
    // Unlike collecting, the writing state does not block a new start; the new job collects frame
    // 3 into its own folder while the old writer still waits.
    ASSERT_TRUE(cam_.dump_start(second, 1, 1));
    EXPECT_TRUE(state_is("collecting"));
    send_range(3, 3);
    ASSERT_TRUE(wait_until([&] { return state_is("done"); }));
    EXPECT_TRUE(same(cv::imread((second / "vcam_000.png").string()), pattern(16, 12, 3)));

    // Unblock the old writer: it finishes its own job in its own folder.
    auto png = read_all(first / "vcam_000.png");
    cv::Mat decoded = cv::imdecode(png, cv::IMREAD_COLOR);
    EXPECT_TRUE(same(decoded, pattern(16, 12, 1)));
    // The first folder gets its second file only after the FIFO is read, so the old job keeps
    // writing to its own folder.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(first / "vcam_001.png"); }));
}

TEST_F(SampleDumpTest, FailuresAndFramesThatNeverReachedTheDevice) {
    // A frame the device refused is not seen by the dump.
    const auto dir = out_.path() / "x";
    ASSERT_TRUE(cam_.dump_start(dir, 1, 1));
    cam_.close();
    EXPECT_FALSE(cam_.send(pattern(16, 12, 1)));
    // The refused send is not counted, so got stays 0.
    EXPECT_EQ(cam_.dump_status()["got"], 0);
    cam_.open();
    send_range(2, 2);
    ASSERT_TRUE(wait_until([&] { return state_is("done"); }));
    EXPECT_TRUE(same(cv::imread((dir / "vcam_000.png").string()), pattern(16, 12, 2)));

    // The destination cannot be a folder: state "error" with the system's text.
    std::ofstream(out_.path() / "file") << "x";
    ASSERT_TRUE(cam_.dump_start(out_.path() / "file" / "sub", 0, 1));  // count 0 still keeps one
    send_range(3, 3);
    // The target sits under a regular file, so creating the folder fails; got keeps the one
    // collected frame while saved stays 0.
    ASSERT_TRUE(wait_until([&] { return state_is("error"); }));
    auto st = cam_.dump_status();
    EXPECT_EQ(st["saved"], 0);
    EXPECT_EQ(st["got"], 1);
    EXPECT_TRUE(st["error"].is_string());
    EXPECT_FALSE(st["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace krvn::vcam
