// Backend: the loop on its own thread, the bound server, and a shutdown that runs once however
// many threads enter it.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "desktop/app/backend.h"
#include "support/korvane_process.h"

using namespace krvn;

TEST(Backend, ShutdownRunsOnceUnderConcurrentEntry) {
    test::TempDir appdata;
    setenv("APPDATA", appdata.path().c_str(), 1);
    auto cfg = config::load();
    app::Backend backend(cfg);
    unsigned short port = backend.start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(test::http("GET", port, "/").status, 200);

    std::latch go(3);
    auto enter = [&] {
        go.arrive_and_wait();
        backend.shutdown();
        // Whoever returns first, the steps are done by then: the loop is stopped.
        EXPECT_TRUE(backend.loop.stopped());
    };
    std::thread a(enter), b(enter);
    go.arrive_and_wait();
    a.join();
    b.join();
    backend.shutdown();

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec) << "the server still listens after shutdown";
}
