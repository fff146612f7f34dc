/*
 * Checks how the frame bridge reads frames from a shared buffer and writes them to a virtual
 * camera. The buffer is a 64-byte header followed by fixed-size slots. The BridgeTest fixture
 * builds a file-backed camera, a bridge, a memfd buffer sized by the bridge, and a FrameSource
 * writer over that same buffer. Each test publishes frames, either through the writer or as
 * hand-made headers. It then calls read_latest and checks the counters in status(): frames,
 * skipped, torn and dropped. It also checks the last error text and the BGR bytes that reached the
 * device file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>

#include "desktop/bridge/frame_bridge.h"
#include "desktop/bridge/frame_header.h"
#include "desktop/vcam/virtual_cam.h"
#include "platform/shared_buffer.h"
#include "tools/frame_source.h"
#include "vcam_fake_devices.h"

namespace krvn::bridge {
namespace {

using tools::FrameSpec;

// The frames are 32 x 24, which is smaller than the 64 x 48 slots the fixture's bridge allows, so
// every good frame fits its slot with room to spare.
constexpr int W = 32, H = 24;

// Builds the reference image for pattern number n. tools::pattern_pixel gives RGB components, and
// they are stored as B, G, R so the image compares directly with what the camera device receives.
cv::Mat expected_bgr(std::uint32_t n, int w, int h) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto c = tools::pattern_pixel(n, x, y);
            // OpenCV's CV_8UC3 layout here is BGR, so blue goes in channel 0.
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(c.b, c.g, c.r);
        }
    return m;
}

// A bridge over a memfd buffer (slots sized for 64 x 48), feeding a camera whose device is a file.
class BridgeTest : public ::testing::Test {
  protected:
    // Runs after every member below is built: the device file must exist before the camera opens,
    // and attach_memory zeroes the header so the buffer starts with seq 0.
    BridgeTest() {
        device_ = root_.add_file(0, "RO zidad");
        cam_.open();
        EXPECT_TRUE(bridge_.attach_memory({buffer_->data(), buffer_->size()}));
    }

    std::byte* mem() { return buffer_->data(); }
    // Reads the sequence number currently published in the header, the value read_latest compares
    // against the last one it took.
    std::uint32_t seq() const { return load_seq(buffer_->data()); }
    // The default spec is a tightly packed 32 x 24 RGBA frame with stride 0. FrameSource picks the
    // slot and stores seq.
    bool write(std::uint32_t n, std::uint32_t seq, FrameSpec f = {W, H, "RGBA", 0}) {
        return source_.write(f, n, seq);
    }
    // A header written by hand, pixels untouched: for values the writer would never produce.
    void publish(std::uint32_t seq, std::uint32_t w, std::uint32_t h, std::uint32_t size, std::uint32_t slot,
                 std::uint32_t stride, const char* fmt) {
        // fmt starts value-initialised, so a format shorter than 8 bytes is zero-padded, and a
        // longer one is cut at 8 bytes by the memcpy below.
        FrameHeader hd{w, h, size, slot, stride, {}};
        std::memcpy(hd.fmt.data(), fmt, std::min<std::size_t>(std::strlen(fmt), 8));
        store_header_fields(mem(), hd, 0);
        // The seq is stored after the other fields, so a reader that sees the new seq also sees
        // the new fields.
        store_seq(mem(), seq);
    }
    // Splits everything written to the device file into back-to-back w x h BGR frames. A trailing
    // partial frame is ignored by the loop bound.
    std::vector<cv::Mat> device_frames(int w = W, int h = H) {
        auto bytes = testing::read_all(device_);
        std::vector<cv::Mat> out;
        const std::size_t n = std::size_t(w) * h * 3;
        for (std::size_t off = 0; off + n <= bytes.size(); off += n)
            out.push_back(cv::Mat(h, w, CV_8UC3, bytes.data() + off).clone());
        return out;
    }
    // Looks up one counter in the status JSON as a 64-bit integer, so skipped totals near 2^32
    // fit.
    std::int64_t stat(const char* key) { return bridge_.status()[key].get<std::int64_t>(); }
    void expect_counts(std::int64_t frames, std::int64_t skipped, std::int64_t torn, std::int64_t dropped) {
        auto s = bridge_.status();
        EXPECT_EQ(s["frames"], frames);
        EXPECT_EQ(s["skipped"], skipped);
        EXPECT_EQ(s["torn"], torn);
        EXPECT_EQ(s["dropped"], dropped);
    }

    testing::FakeVideoRoot root_;
    std::filesystem::path device_;
    vcam::VirtualCam cam_{W, H, 30};
    // The no-op log sink keeps log lines out of the test output. 64 x 48 fixes the slot size,
    // which is 16384 bytes as BridgeLayout checks.
    FrameBridge bridge_{&cam_, SLOTS, 64, 48, [](std::string_view) {}};
    // Declared after bridge_ because its size comes from bridge_.size(). source_ in turn needs
    // buffer_, so the declaration order is load-bearing.
    std::unique_ptr<platform::MemfdSharedBuffer> buffer_ =
        platform::MemfdSharedBuffer::create(bridge_.size());
    tools::FrameSource source_{{buffer_->data(), buffer_->size()}, SLOTS, bridge_.slot_size()};
};

TEST(BridgeLayout, SlotSizeAndDescriptor) {
    // Each expected value equals 4 bytes per pixel, rounded up to a multiple of 4096, plus one
    // more 4096 page. For example, 64 x 48 x 4 = 12288 is three pages, and one more page gives
    // 16384. For 1 x 1, 4 bytes round up to 4096, plus 4096 gives 8192.
    EXPECT_EQ(_slot_size(1920, 1080), 8298496u);
    EXPECT_EQ(_slot_size(1280, 720), 3686400u + 4096u);
    EXPECT_EQ(_slot_size(1, 1), 8192u);
    EXPECT_EQ(_slot_size(64, 48), 16384u);
    FrameBridge b(nullptr);
    // A default bridge has 3 slots of 1920 x 1080: 64 + 3 x 8298496 = 24895552.
    EXPECT_EQ(b.size(), 24895552u);
    EXPECT_EQ(b.layout().dump(), R"({"header":64,"slots":3,"slot_size":8298496,"max_w":1920,"max_h":1080})");
}

TEST(BridgeLayout, StatusBeforeAnyFrame) {
    FrameBridge b(nullptr);
    EXPECT_EQ(b.status().dump(),
              R"({"attached":false,"posted":0,"running":false,"frames":0,"skipped":0,"torn":0,"dropped":0,)"
              R"("fps":0.0,"ms":0.0,"size":[0,0],"fmt":"","age_s":null,"error":""})");
    EXPECT_FALSE(b.read_latest());
}

TEST(BridgeLayout, AttachMemoryRefusesASmallBufferAndZeroesTheHeader) {
    FrameBridge b(nullptr, SLOTS, 64, 48);
    // small is one byte short of what the bridge needs. fits is exactly large enough and is filled
    // with 0xAB, so later checks can see which bytes attach_memory overwrote.
    std::vector<std::byte> small(b.size() - 1), fits(b.size(), std::byte{0xAB});
    EXPECT_FALSE(b.attach_memory(small));
    EXPECT_EQ(b.error(), "缓冲区不够大");
    EXPECT_FALSE(b.status()["attached"]);
    EXPECT_TRUE(b.attach_memory(fits));
    EXPECT_TRUE(b.status()["attached"]);
    // Only the HEADER bytes are zeroed; the first slot byte keeps its 0xAB.
    for (int i = 0; i < HEADER; ++i) ASSERT_EQ(fits[i], std::byte{0});
    EXPECT_EQ(fits[HEADER], std::byte{0xAB});
}

TEST_F(BridgeTest, FreshBufferHasNoFrameAndAFrameArrivesWithItsPixels) {
    EXPECT_FALSE(bridge_.read_latest());
    expect_counts(0, 0, 0, 0);
    ASSERT_TRUE(write(7, 1));
    EXPECT_TRUE(bridge_.read_latest());
    EXPECT_FALSE(bridge_.read_latest());  // same seq: nothing new
    expect_counts(1, 0, 0, 0);
    auto got = device_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(cv::norm(got[0], expected_bgr(7, W, H), cv::NORM_INF), 0);
    auto s = bridge_.status();
    EXPECT_EQ(s["size"].dump(), "[32,24]");
    EXPECT_EQ(s["fmt"], "RGBA");
    EXPECT_TRUE(s["age_s"].is_number());
    EXPECT_EQ(cam_.frames(), 1u);
}

// skipped grows by new - last - 1 when seq moves forward. last starts at 0, so seq 1 skips nothing
// and 10 skips 8. Going from 1 to 0xFFFFFFF0 adds 0xFFFFFFEE. A smaller seq, whether 1 after 10 or
// 5 after 0xFFFFFFF0, is taken as a new frame and adds nothing.
TEST_F(BridgeTest, SequenceGapsBackwardsAndWrap) {
    struct Step {
        std::uint32_t seq;
        bool sent;
        std::int64_t skipped;  // total after the step
    };
    const Step steps[] = {
        {1, true, 0},    // first frame on a fresh buffer
        {10, true, 8},   // 2..9 never taken
        {10, false, 8},  // nothing new
        {1, true, 8},    // a new page counting again
        {0xFFFFFFF0u, true, 8 + 0xFFFFFFEEll},
        {5, true, 8 + 0xFFFFFFEEll},  // wrapped: a new frame, not skipped, not torn
    };
    std::uint32_t n = 0;
    for (const auto& st : steps) {
        // A step whose seq is already published writes nothing, so read_latest sees the same seq
        // again and must return false.
        if (st.seq != seq()) write(++n, st.seq);
        EXPECT_EQ(bridge_.read_latest(), st.sent) << st.seq;
        EXPECT_EQ(stat("skipped"), st.skipped) << st.seq;
    }
    expect_counts(5, 8 + 0xFFFFFFEEll, 0, 0);
}

TEST_F(BridgeTest, BusyReaderTakesOnlyTheNewestFrame) {
    // Ten frames are written before any read, and the 3 slots are reused round-robin. Only seq 10
    // is read: 10 - 0 - 1 = 9 count as skipped.
    for (std::uint32_t s = 1; s <= 10; ++s) write(s, s);
    EXPECT_TRUE(bridge_.read_latest());
    expect_counts(1, 9, 0, 0);
    auto got = device_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(cv::norm(got[0], expected_bgr(10, W, H), cv::NORM_INF), 0);
}

TEST_F(BridgeTest, BadHeadersAreDroppedOnceWithTheirText) {
    const std::uint32_t slot = bridge_.slot_size();
    struct Case {
        std::uint32_t w, h, size, slot;
        std::string error;
    };
    // The bad values in turn are: slot 3 with only 3 slots (0..2), size 0, size one byte over the
    // 16384-byte slot, zero width, zero height, and slot 0xFFFFFFFF.
    const Case cases[] = {
        {W, H, W * H * 4, 3, "帧头非法：seq=1 slot=3 size=3072 32x24"},
        {W, H, 0, 0, "帧头非法：seq=2 slot=0 size=0 32x24"},
        {W, H, slot + 1, 1, "帧头非法：seq=3 slot=1 size=16385 32x24"},
        {0, H, 100, 0, "帧头非法：seq=4 slot=0 size=100 0x24"},
        {W, 0, 100, 2, "帧头非法：seq=5 slot=2 size=100 32x0"},
        {W, H, W * H * 4, 0xFFFFFFFFu, "帧头非法：seq=6 slot=4294967295 size=3072 32x24"},
    };
    std::uint32_t s = 0;
    for (const auto& c : cases) {
        publish(++s, c.w, c.h, c.size, c.slot, 0, "RGBA");
        EXPECT_FALSE(bridge_.read_latest());
        EXPECT_EQ(bridge_.error(), c.error);
        EXPECT_EQ(stat("dropped"), s);
        // The dropped header's seq is remembered as taken, so a second read neither drops it again
        // nor raises dropped.
        EXPECT_FALSE(bridge_.read_latest());  // taken: not read again
        EXPECT_EQ(stat("dropped"), s);
    }
    expect_counts(0, 0, 0, 6);
    EXPECT_EQ(cam_.frames(), 0u);
}

TEST_F(BridgeTest, FormatsStridesAndShortFrames) {
    struct Case {
        const char* fmt;
        std::uint32_t stride;
        std::int64_t size_delta;  // added to the writer's size
        std::string error;        // empty: the frame is sent with the right pixels
    };
    const Case cases[] = {
        {"RGBA", 0, 0, ""},
        {"BGRA", 0, 0, ""},
        {"rgbx", 0, 0, ""},
        {"bgrX", 0, 0, ""},
        {"RGBA", 4 * W + 3, 0, ""},
        {"BGRX", 4 * W + 64, 0, ""},
        {"RGBA", 0, -1, "帧数据不完整：3071 < 需要 3072"},
        {"RGBA", 4 * W + 8, -1, "帧数据不完整：3255 < 需要 3264"},
        {"RGB", 0, 0, "不支持的像素格式 'RGB'（页面应转成 RGBA；WebView2 运行时低于 126 不支持转换）"},
        {"YUYV", 0, 0, "不支持的像素格式 'YUYV'（页面应转成 RGBA；WebView2 运行时低于 126 不支持转换）"},
        {"", 0, 0, "不支持的像素格式 ''（页面应转成 RGBA；WebView2 运行时低于 126 不支持转换）"},
        {"RGBA\xff", 0, 0,
         "不支持的像素格式 'RGBA\xEF\xBF\xBD'（页面应转成 RGBA；WebView2 运行时低于 126 不支持转换）"},
        {"RGBA", 4 * W - 1, 0, "帧行距非法：127 < 4 × 32"},
    };
    std::uint32_t s = 0, sent = 0, dropped = 0;
    for (const auto& c : cases) {
        FrameSpec f{W, H, "RGBA", c.stride};
        const std::uint32_t n = ++s;
        ASSERT_TRUE(write(n, s, f));
        // Rewrite the header with the case's format and size; seq last again.
        const std::uint32_t slot = (s - 1) % SLOTS;
        // The size is the writer's own byte count plus the case delta, computed in 64 bits so a -1
        // cannot wrap before the cast.
        const std::uint32_t size = std::uint32_t(std::int64_t(source_.frame_bytes(f)) + c.size_delta);
        publish(s, W, H, size, slot, c.stride, c.fmt);
        const bool ok = bridge_.read_latest();
        EXPECT_EQ(ok, c.error.empty()) << c.fmt << " stride " << c.stride;
        if (ok) {
            ++sent;
            EXPECT_EQ(bridge_.status()["fmt"], c.fmt);  // as written
            auto got = device_frames();
            ASSERT_EQ(got.size(), sent);
            // The pattern was drawn in RGBA order: a BGR name swaps red and blue.
            cv::Mat want = expected_bgr(n, W, H);
            // OR with 0x20 lowercases an ASCII letter, so 'B' and 'b' both pick the
            // swapped-channel reference.
            if ((c.fmt[0] | 0x20) == 'b') cv::cvtColor(want, want, cv::COLOR_BGR2RGB);
            EXPECT_EQ(cv::norm(got.back(), want, cv::NORM_INF), 0) << c.fmt << " stride " << c.stride;
        } else {
            ++dropped;
            EXPECT_EQ(bridge_.error(), c.error);
        }
    }
    expect_counts(sent, 0, 0, dropped);
}

TEST_F(BridgeTest, TornExactlyAtSlotsAndNotBefore) {
    struct Case {
        std::int64_t advance;  // how far seq moves on during conversion
        bool torn;
    };
    // The reader is torn only when seq has moved on by SLOTS or more while it was converting,
    // because only then can the writer have come back to the slot being read. One slot less, or
    // seq going backwards, leaves the frame usable.
    const Case cases[] = {{SLOTS - 1, false}, {SLOTS, true}, {SLOTS + 5, true}, {-3, false}};
    std::uint32_t s = 100;
    std::int64_t torn = 0, frames = 0;
    for (const auto& c : cases) {
        write(1, s);
        const std::uint32_t moved = std::uint32_t(std::int64_t(s) + c.advance);
        // The second hook runs during conversion; here it moves the published seq to where the
        // writer would be.
        bridge_.set_race_hooks({nullptr, [&] { store_seq(mem(), moved); }});
        bridge_.set_error("earlier");
        EXPECT_EQ(bridge_.read_latest(), !c.torn) << c.advance;
        bridge_.set_race_hooks({});
        if (c.torn)
            ++torn;
        else
            ++frames;
        // A torn read only raises its counter; it leaves the last error text as it was.
        EXPECT_EQ(bridge_.error(), "earlier");
        expect_counts(frames, stat("skipped"), torn, 0);
        s = moved + 10;
    }
}

TEST_F(BridgeTest, HeaderChangingOnEveryTryTakesNothingAndTheNextPassDoes) {
    write(1, 1);
    int tries = 0;
    // The first hook runs before each try at reading the header. Moving seq on every time makes
    // each try see a changed header, and the bridge stops after 4 tries with nothing taken and no
    // counter raised.
    bridge_.set_race_hooks({[&] {
                                ++tries;
                                store_seq(mem(), seq() + 1);
                            },
                            nullptr});
    EXPECT_FALSE(bridge_.read_latest());
    EXPECT_EQ(tries, 4);
    expect_counts(0, 0, 0, 0);
    bridge_.set_race_hooks({});
    // The 4 tries left seq at 5, so the new frame is seq 6. No frame was taken yet, so 6 - 0 - 1 =
    // 5 are skipped.
    write(2, seq() + 1);  // seq 6: 1 was never taken, so 1..5 are skipped
    EXPECT_TRUE(bridge_.read_latest());
    expect_counts(1, 5, 0, 0);

    // Settles on the third try: the fields of the frame finally published are used.
    tries = 0;
    bridge_.set_race_hooks({[&] {
                                // seq moves from 7 to 9 over the first two tries and holds on the
                                // third. The skip from 6 to 9 adds 2, giving a total of 7.
                                if (++tries < 3) store_seq(mem(), seq() + 1);
                            },
                            nullptr});
    write(3, 7);
    EXPECT_TRUE(bridge_.read_latest());
    EXPECT_EQ(tries, 3);
    // The frame taken is the one published last, seq 9: 7 and 8 count as skipped.
    expect_counts(2, 7, 0, 0);
}

TEST_F(BridgeTest, ClosedDeviceDropsEveryFrameWithItsText) {
    // With the device closed, writing to it fails, and each frame is counted as dropped rather
    // than sent.
    cam_.close();
    write(1, 1);
    EXPECT_FALSE(bridge_.read_latest());
    EXPECT_EQ(bridge_.error(), "虚拟摄像头写入失败");
    expect_counts(0, 0, 0, 1);

    // A device that failed earlier: its text is reported instead.
    vcam::VirtualCam missing(W, H, 30);
    root_.unlist(0);
    EXPECT_THROW(missing.open(), std::runtime_error);
    FrameBridge b(&missing, SLOTS, 64, 48, [](std::string_view) {});
    ASSERT_TRUE(b.attach_memory({buffer_->data(), buffer_->size()}));
    write(2, 1);
    EXPECT_FALSE(b.read_latest());
    EXPECT_EQ(b.error(), vcam::NO_DRIVER_MSG);
}

TEST_F(BridgeTest, FrameRateWindowsAndSmoothedTime) {
    // Frame k starts at k/30 s and takes 1/128 s (exact in binary, so the windows close exactly).
    double now = 0;
    bool at_end = false;
    std::uint32_t k = 0;
    // read_latest reads the clock twice per frame, at its start and at its end. The lambda
    // alternates between the two, so each frame lasts exactly 1/128 s = 7.8125 ms, and status
    // shows that as 7.81.
    bridge_.set_clock([&] {
        double t = k / 30.0 + (at_end ? 1.0 / 128 : 0.0);
        at_end = !at_end;
        return now + t;
    });
    std::vector<double> fps_after;
    for (k = 0; k <= 90; ++k) {
        write(k, k + 1);
        ASSERT_TRUE(bridge_.read_latest());
        if (k == 0) {
            EXPECT_EQ(bridge_.status()["ms"], 7.81);  // the raw time of the first frame
        }
        if (k == 29 || k == 30 || k == 59 || k == 60 || k == 90) fps_after.push_back(bridge_.status()["fps"]);
    }
    // The first window closes with frame 30 at exactly 1 s and counts frames 0..30, which gives
    // 31. The fps stays at 31 until frame 60 closes the next window with 30 frames. Before frame
    // 30, no window has closed, so the fps is 0.
    EXPECT_EQ(fps_after, (std::vector<double>{0.0, 31.0, 31.0, 30.0, 30.0}));
    EXPECT_EQ(bridge_.status()["ms"], 7.81);  // a steady time stays put
}

// A web view stand-in that records what the bridge asks of it.
class FakeHost : public platform::SharedBufferHost {
  public:
    std::unique_ptr<platform::SharedBuffer> create_shared_buffer(std::size_t size) override {
        ++created;
        // Fails when asked, after counting the attempt, so the test can see that a failed create
        // is still one call.
        if (fail_create) throw std::runtime_error("no memory today");
        return platform::MemfdSharedBuffer::create(size);
    }
    void post_shared_buffer_to_script(platform::SharedBuffer& b, std::string_view json) override {
        if (fail_post) throw std::invalid_argument("page gone");
        posted_to = b.data();
        descriptor = json;
    }
    int created = 0;
    bool fail_create = false, fail_post = false;
    std::byte* posted_to = nullptr;
    std::string descriptor;
};

TEST(BridgeAttach, PostCreatesOnceLogsAndReportsFailures) {
    std::vector<std::string> lines;
    // Three slots of 1920 x 1080 make 24895552 bytes, which the log prints as 24.9 MB. Every log
    // line arrives prefixed with the bridge's tag, as lines[0] shows.
    FrameBridge b(nullptr, SLOTS, 1920, 1080, [&](std::string_view l) { lines.emplace_back(l); });
    FakeHost host;
    host.fail_create = true;
    EXPECT_FALSE(b.post(host));
    const std::string create_err =
        "创建共享内存失败：runtime_error: no memory today（WebView2 运行时可能低于 1.0.1661）";
    EXPECT_EQ(b.error(), create_err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "帧桥：" + create_err);
    EXPECT_EQ(b.posted(), 0);

    host.fail_create = false;
    EXPECT_TRUE(b.post(host));
    EXPECT_TRUE(b.post(host));
    // The second successful post reuses the buffer it already has: after one failed create, only
    // one buffer is ever made.
    EXPECT_EQ(host.created, 2);  // the failed try and one buffer
    EXPECT_EQ(b.posted(), 2);
    EXPECT_EQ(lines.at(1), "帧桥：共享内存 24.9 MB 已创建（3 槽 × 8298496 字节）");
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(host.descriptor, R"({"header":64,"slots":3,"slot_size":8298496,"max_w":1920,"max_h":1080})");

    host.fail_post = true;
    // A failed post leaves the buffer attached and posted at 2, and records the exception's kind
    // and text.
    EXPECT_FALSE(b.post(host));
    EXPECT_EQ(b.error(), "投递共享内存失败：invalid_argument: page gone");
    EXPECT_EQ(lines.back(), "帧桥：投递共享内存失败：invalid_argument: page gone");
    EXPECT_EQ(b.posted(), 2);
    EXPECT_TRUE(b.status()["attached"]);

    b.stop();
    EXPECT_FALSE(b.status()["attached"]);
    EXPECT_EQ(b.posted(), 2);  // counters survive stop
}

}  // namespace
}  // namespace krvn::bridge
