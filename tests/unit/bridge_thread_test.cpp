#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "desktop/bridge/frame_bridge.h"
#include "desktop/vcam/virtual_cam.h"
#include "platform/shared_buffer.h"
#include "tools/frame_source.h"
#include "vcam_fake_devices.h"

namespace krvn::bridge {
namespace {

using testing::wait_until;

int threads_named(const std::string& name) {
    int n = 0;
    for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == name;
    }
    return n;
}

// Hands out memfd buffers and counts how often one is released.
class CountingHost : public platform::SharedBufferHost {
  public:
    struct Buffer : platform::SharedBuffer {
        Buffer(std::unique_ptr<platform::MemfdSharedBuffer> b, std::atomic<int>& c)
            : inner(std::move(b)), closed(c) {}
        std::byte* data() override { return inner->data(); }
        std::size_t size() const override { return inner->size(); }
        void close() override {
            inner->close();
            ++closed;
        }
        std::unique_ptr<platform::MemfdSharedBuffer> inner;
        std::atomic<int>& closed;
    };
    std::unique_ptr<platform::SharedBuffer> create_shared_buffer(std::size_t size) override {
        auto b = std::make_unique<Buffer>(platform::MemfdSharedBuffer::create(size), closed);
        data = b->data();
        this->size = size;
        return b;
    }
    void post_shared_buffer_to_script(platform::SharedBuffer&, std::string_view) override {}
    std::atomic<int> closed{0};
    std::byte* data = nullptr;
    std::size_t size = 0;
};

struct Lines {
    LogFn sink() {
        return [this](std::string_view l) {
            std::lock_guard g(m);
            v.emplace_back(l);
        };
    }
    bool has(const std::string& l) {
        std::lock_guard g(m);
        return std::find(v.begin(), v.end(), l) != v.end();
    }
    std::mutex m;
    std::vector<std::string> v;
};

TEST(BridgeThread, OneNamedReaderTakesNotifiedFramesAndStopReleasesTheBuffer) {
    Lines log;
    CountingHost host;
    FrameBridge b(nullptr, SLOTS, 64, 48, log.sink());
    b.notify();  // before start: only leaves the event set
    ASSERT_TRUE(b.post(host));
    tools::FrameSource src({host.data, host.size}, SLOTS, b.slot_size());
    b.start();
    b.start();
    EXPECT_TRUE(b.status()["running"]);
    ASSERT_TRUE(wait_until([&] { return log.has("帧桥：读线程启动"); }));  // named before it logs
    EXPECT_EQ(threads_named("krvn-bridge"), 1);

    for (std::uint32_t s = 1; s <= 5; ++s) {
        src.write({16, 8, "BGRA", 0}, s, s);
        b.notify();
        ASSERT_TRUE(wait_until(
            [&] { return b.status()["frames"].get<int>() + b.status()["skipped"].get<int>() == int(s); }));
    }

    // A failure inside a pass is recorded as "kind: text" and the reader goes on.
    b.set_race_hooks({nullptr, [] { throw std::out_of_range("slot vanished"); }});
    src.write({16, 8, "BGRA", 0}, 6, 6);
    b.notify();
    ASSERT_TRUE(wait_until([&] { return b.status()["dropped"] == 1; }));
    EXPECT_EQ(b.error(), "out_of_range: slot vanished");
    EXPECT_TRUE(b.status()["running"]);

    b.stop();
    auto st = b.status();
    EXPECT_FALSE(st["running"]);
    EXPECT_FALSE(st["attached"]);
    EXPECT_EQ(host.closed, 1);
    EXPECT_TRUE(log.has("帧桥：读线程退出"));
    EXPECT_EQ(threads_named("krvn-bridge"), 0);
    b.stop();
    EXPECT_EQ(host.closed, 1);
    EXPECT_EQ(st["dropped"], 1);  // counters survive stop
}

TEST(BridgeThread, ReaderWithoutMemoryEndsAfterItsFirstWait) {
    FrameBridge b(nullptr, SLOTS, 64, 48, [](std::string_view) {});
    b.start();
    ASSERT_TRUE(wait_until([&] { return !b.status()["running"]; }));
    b.stop();
}

// A device write that hangs (a FIFO nobody drains) keeps the reader inside send: stop gives up
// waiting, and the buffer stays mapped until the reader ends and releases it.
TEST(BridgeThread, StopDoesNotReleaseTheBufferUnderAHungReader) {
    testing::FakeVideoRoot root;
    auto fifo = root.add_fifo(0, "RO zidad");
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    vcam::VirtualCam cam(320, 240, 30);  // one frame is more than the pipe holds
    cam.open();

    Lines log;
    CountingHost host;
    auto b = std::make_unique<FrameBridge>(&cam, SLOTS, 64, 48, log.sink());
    ASSERT_TRUE(b->post(host));
    tools::FrameSource src({host.data, host.size}, SLOTS, b->slot_size());
    b->start();
    src.write({16, 8, "RGBA", 0}, 1, 1);
    b->notify();
    ASSERT_TRUE(wait_until([&] {
        int pending = 0;
        ::ioctl(rd, FIONREAD, &pending);
        return pending > 0;
    }));

    b->stop(0.05);
    EXPECT_TRUE(log.has("帧桥：读线程未能按时退出，共享内存留待其退出后释放"));
    EXPECT_EQ(host.closed, 0);
    EXPECT_TRUE(b->status()["running"]);
    b->start();  // the old reader is still alive: no second one
    EXPECT_EQ(threads_named("krvn-bridge"), 1);
    b.reset();  // the bridge may go; the reader keeps what it reads from

    std::thread drain([&] {
        ::fcntl(rd, F_SETFL, 0);
        std::vector<char> buf(65536);
        std::size_t got = 0;
        while (got < 320u * 240 * 3) {
            ssize_t n = ::read(rd, buf.data(), buf.size());
            if (n <= 0) break;
            got += std::size_t(n);
        }
    });
    drain.join();
    ASSERT_TRUE(wait_until([&] { return host.closed == 1; }));
    EXPECT_TRUE(wait_until([&] { return threads_named("krvn-bridge") == 0; }));
    EXPECT_EQ(cam.frames(), 1u);
    ::close(rd);
}

}  // namespace
}  // namespace krvn::bridge
