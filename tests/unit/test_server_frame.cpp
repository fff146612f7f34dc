// The local server's request guards, its port candidates, and start-up helpers that need no socket.
#include <gtest/gtest.h>

#include "desktop/app/backend.h"
#include "desktop/app/self_test.h"
#include "desktop/localsrv/server.h"

using namespace krvn;
namespace http = boost::beast::http;

namespace {
// Builds a header for a fixed target; a null host or origin leaves that field out entirely, which
// differs from setting it to an empty string.
http::request_header<> header(http::verb method, const char* host, const char* origin = nullptr) {
    http::request_header<> h;
    h.method(method);
    h.target("/desktop/config");
    if (host) h.set(http::field::host, host);
    if (origin) h.set(http::field::origin, origin);
    return h;
}
}  // namespace

TEST(RequestGuard, HostAndOrigin) {
    // check returns 0 to let a request through, or the HTTP status to answer with, here 403.
    const localsrv::RequestGuard guard{"127.0.0.1", 8790};
    // Rules from the table: Host must be the bound address or localhost, in any case, with the
    // exact port; Origin is checked only on post and put and must match the local origin byte for
    // byte, so a trailing slash or a longer port is refused; get and options pass any Origin.
    struct Case {
        http::verb method;
        const char* host;
        const char* origin;
        unsigned expected;
    } cases[] = {
        {http::verb::get, "127.0.0.1:8790", nullptr, 0},
        {http::verb::get, "localhost:8790", nullptr, 0},
        {http::verb::get, "LOCALHOST:8790", nullptr, 0},
        {http::verb::get, "evil.example:8790", nullptr, 403},  // a rebound DNS name
        {http::verb::get, "127.0.0.1:8791", nullptr, 403},
        {http::verb::get, "127.0.0.1", nullptr, 403},
        {http::verb::get, "", nullptr, 403},
        {http::verb::get, nullptr, nullptr, 403},
        {http::verb::post, "127.0.0.1:8790", nullptr, 0},  // local tools send no Origin
        {http::verb::post, "127.0.0.1:8790", "http://127.0.0.1:8790", 0},
        {http::verb::post, "127.0.0.1:8790", "http://evil.example", 403},
        {http::verb::post, "127.0.0.1:8790", "null", 403},
        {http::verb::post, "127.0.0.1:8790", "http://127.0.0.1:8790/", 403},
        {http::verb::put, "127.0.0.1:8790", "http://127.0.0.1:87900", 403},
        {http::verb::get, "127.0.0.1:8790", "http://evil.example", 0},  // reading needs CORS, which we never grant
        {http::verb::options, "127.0.0.1:8790", "http://evil.example", 0},
    };
    // The message prints "(none)" for an absent field, so null and empty cases can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(guard.check(header(c.method, c.host, c.origin)), c.expected)
            << c.method << " host=" << (c.host ? c.host : "(none)") << " origin=" << (c.origin ? c.origin : "(none)");
}

TEST(RequestGuard, OtherBoundHostIsTheOnlyAcceptedAddress) {
    const localsrv::RequestGuard guard{"127.0.0.5", 9000};
    EXPECT_EQ(guard.check(header(http::verb::get, "127.0.0.5:9000")), 0u);
    EXPECT_EQ(guard.check(header(http::verb::get, "127.0.0.1:9000")), 403u);
    EXPECT_EQ(guard.local_origin(), "http://127.0.0.5:9000");
}

TEST(ServePorts, CandidatesInOrderOrTheGivenPortAlone) {
    // Port 0 yields 8790 through 8799 and then 0, eleven entries; any other port is returned alone
    // with no fallbacks.
    auto ports = localsrv::candidate_ports(0);
    ASSERT_EQ(ports.size(), 11u);
    EXPECT_EQ(ports.front(), 8790);
    EXPECT_EQ(ports[9], 8799);
    EXPECT_EQ(ports.back(), 0);
    EXPECT_EQ(localsrv::candidate_ports(8795), std::vector<unsigned short>{8795});
}

// Missing key gives 30, numbers are truncated (29.97 gives 29), numeric text is accepted after
// trimming spaces; null, arrays, text with a suffix, decimal text and empty text throw.
TEST(VcamFps, ReadAsWholeNumberOrRefused) {
    struct Case {
        const char* json;
        std::optional<int> fps;
    } cases[] = {
        {R"({})", 30},          {R"({"vcam_fps": 25})", 25},     {R"({"vcam_fps": 29.97})", 29},
        {R"({"vcam_fps": "30"})", 30}, {R"({"vcam_fps": " 24 "})", 24}, {R"({"vcam_fps": null})", std::nullopt},
        {R"({"vcam_fps": [30]})", std::nullopt}, {R"({"vcam_fps": "30fps"})", std::nullopt},
        {R"({"vcam_fps": "2.5"})", std::nullopt}, {R"({"vcam_fps": ""})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto cfg = config::Settings::parse(c.json);
        if (c.fps) EXPECT_EQ(app::read_vcam_fps(cfg), *c.fps) << c.json;
        else EXPECT_THROW(app::read_vcam_fps(cfg), std::exception) << c.json;
    }
}

TEST(SelfTest, ResultLineAndExitCode) {
    auto record = config::Settings::parse(R"({"frames": 3, "fps": 31.0, "size": [1280, 720], "fmt": "RGBA",
        "age_s": null, "error": "", "vcam_device": "RO zidad 虚拟"})");
    // The expected line has a space after each colon and comma, and non-ASCII text stays
    // unescaped.
    EXPECT_EQ(app::spaced_json(record),
              R"({"frames": 3, "fps": 31.0, "size": [1280, 720], "fmt": "RGBA", "age_s": null, "error": "", )"
              R"("vcam_device": "RO zidad 虚拟"})");
    // Exit code 0 needs an empty error and a non-zero frame count; a non-empty error, zero frames
    // or no record at all give 2.
    EXPECT_EQ(app::self_test_exit_code(record), 0);
    record["error"] = "帧头非法";
    EXPECT_EQ(app::self_test_exit_code(record), 2);
    // The error is cleared so the next case fails on frames alone.
    record["error"] = "";
    record["frames"] = 0;
    EXPECT_EQ(app::self_test_exit_code(record), 2);
    EXPECT_EQ(app::self_test_exit_code(std::nullopt), 2);
}
