// The fake remote service that the server tests run against: its built-in portal and node
// answers, per-test overrides, the odd framings, and the request record, driven by a plain client.
#include <chrono>
#include <future>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "tools/fake/fake_service.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using krvn::fake::FakeService;
using krvn::fake::Mode;
using krvn::fake::Reply;
using Json = nlohmann::json;

// Holds the outcome of one request. After a failed read, status, headers and body keep whatever
// the parser had already read, which is how a cut reply still shows its Content-Length.
struct Got {
    beast::error_code ec;  // set when the reply could not be read whole
    unsigned status = 0;
    http::fields headers;
    std::string body;
    std::chrono::milliseconds took{0};
};

// One request on a fresh connection, with a deadline so a fault in the fake cannot hang the test.
Got send(std::uint16_t port, http::verb verb, std::string target, std::string body = "",
         std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Each call has its own io_context, and run() returns only when the coroutine has ended. That
    // makes send synchronous and lets tests call it from any thread.
    asio::io_context io;
    Got got;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
            beast::tcp_stream s(co_await asio::this_coro::executor);
            // The deadline covers connect, write and read together, so a fake that never answers
            // ends the request with an error after 5 s.
            s.expires_after(5s);
            auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, tuple);
            if (cec) { got.ec = cec; co_return; }
            // 11 selects HTTP/1.1.
            http::request<http::string_body> req{verb, target, 11};
            req.set(http::field::host, "127.0.0.1");
            for (auto& [n, v] : headers) req.set(n, v);
            if (!body.empty()) req.body() = body;
            // Sets Content-Length from the body, or leaves it out for an empty body on verbs that
            // need none.
            req.prepare_payload();
            auto [wec, w] = co_await http::async_write(s, req, tuple);
            if (wec) { got.ec = wec; co_return; }
            beast::flat_buffer buf;
            http::response_parser<http::string_body> p;
            // A HEAD reply declares a length but sends no body, so the parser must be told not to
            // wait for one.
            if (verb == http::verb::head) p.skip(true);
            auto [rec, r] = co_await http::async_read(s, buf, p, tuple);
            got.ec = rec;
            got.status = p.get().result_int();
            for (const auto& f : p.get()) got.headers.insert(f.name_string(), f.value());
            got.body = p.get().body();
        },
        asio::detached);
    io.run();
    // The elapsed time includes the connect, so the delay test can require at least the delay
    // itself.
    got.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return got;
}

std::string gunzip(const std::string& in) {
    z_stream zs{};
    // 15 + 16 asks zlib for the largest window with gzip header handling.
    inflateInit2(&zs, 15 + 16);
    // The output is capped at 64 KiB. A larger stream cannot finish under Z_FINISH, and it then
    // comes back as "<corrupt>" just like bad data.
    std::string out(1 << 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : "<corrupt>";
}

TEST(FakeService, PortalAccountFlow) {
    // The service accepts only this token and password, so the tests below can tell a good request
    // from a bad one.
    FakeService svc({.mode = Mode::portal, .token = "tk1", .user = "bob", .password = "pw"});

    Got health = send(svc.port(), http::verb::get, "/health");
    ASSERT_EQ(health.status, 200u) << health.ec.message();
    EXPECT_TRUE(Json::parse(health.body).contains("nodes_online"));

    EXPECT_EQ(send(svc.port(), http::verb::get, "/api/me").status, 401u);
    EXPECT_EQ(send(svc.port(), http::verb::get, "/api/me", "", {{"Authorization", "Bearer nope"}}).status, 401u);
    Got me = send(svc.port(), http::verb::get, "/api/me", "", {{"Authorization", "Bearer tk1"}});
    EXPECT_EQ(me.status, 200u);
    EXPECT_EQ(Json::parse(me.body)["user"]["username"], "bob");

    Got bad = send(svc.port(), http::verb::post, "/api/login", R"({"username":"bob","password":"x","kind":"desktop"})");
    Json badj = Json::parse(bad.body);
    EXPECT_EQ(badj["ok"], false);
    EXPECT_FALSE(badj["error"].get<std::string>().empty());
    Got good = send(svc.port(), http::verb::post, "/api/login", R"({"username":"bob","password":"pw","kind":"desktop"})");
    Json goodj = Json::parse(good.body);
    EXPECT_EQ(goodj["ok"], true);
    EXPECT_EQ(goodj["token"], "tk1");
    EXPECT_EQ(goodj["user"]["username"], "bob");

    Got app = send(svc.port(), http::verb::get, "/app?x=1", "", {{"Authorization", "Bearer tk1"}});
    EXPECT_EQ(app.status, 200u);
    EXPECT_NE(app.body.find("</head>"), std::string::npos);
    EXPECT_EQ(send(svc.port(), http::verb::post, "/api/session/s-9/end").status, 200u);

    // The record keeps what was sent, in order, query and headers included.
    auto all = svc.requests();
    // The 8 requests are: health, three /api/me calls (none, wrong and right token), two logins,
    // the app page, and the session end.
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[0].method, "GET");
    EXPECT_FALSE(all[1].has_header("authorization"));
    EXPECT_EQ(all[2].header("authorization"), "Bearer nope");
    EXPECT_EQ(Json::parse(all[5].body)["kind"], "desktop");
    EXPECT_EQ(all[6].target, "/app?x=1");
    EXPECT_EQ(all[6].path(), "/app");
    EXPECT_EQ(svc.count("POST", "/api/session/s-9/end"), 1u);
    EXPECT_EQ(svc.count("POST", "/api/login"), 2u);
}

TEST(FakeService, NodeAnswersAndRelease) {
    FakeService svc({.mode = Mode::node});
    Got health = send(svc.port(), http::verb::get, "/health");
    EXPECT_EQ(health.status, 200u);
    // In node mode, /health answers 200 with a body that is not a JSON object. The third parse
    // argument turns off exceptions, so a bad body does not throw.
    EXPECT_FALSE(Json::parse(health.body, nullptr, false).is_object());
    Got page = send(svc.port(), http::verb::get, "/");
    EXPECT_NE(page.body.find("</head>"), std::string::npos);
    EXPECT_EQ(send(svc.port(), http::verb::get, "/app").status, 404u);

    // Sets the release that /version describes and that the download path serves.
    svc.set_release("9.1.0", "installer bytes");
    Json version = Json::parse(send(svc.port(), http::verb::get, "/version").body);
    EXPECT_EQ(version["desktop"]["version"], "9.1.0");
    // sha256 of "installer bytes"
    EXPECT_EQ(version["desktop"]["sha256"], "e34210a6de4f653edf588301431c3d69a633638cbf587345cc50a7fed9f38f4c");
    // The query string is ignored when the download path is matched.
    EXPECT_EQ(send(svc.port(), http::verb::get, "/download/Korvane-Setup.exe?v=a9df").body, "installer bytes");

    // Switching the mode takes effect on the same running service, without a restart.
    svc.set_mode(Mode::portal);
    EXPECT_TRUE(Json::parse(send(svc.port(), http::verb::get, "/health").body).contains("nodes_online"));
}

TEST(FakeService, OverridesReplaceAnswersLatestFirst) {
    FakeService svc;
    svc.on("GET", "/health", Reply{503, {{"X-Why", "maintenance"}}, "down"});
    svc.on("*", "/files/*", [](const krvn::fake::Request& r) { return Reply::text(200, "file " + r.path()); });
    // Registered after the wildcard, so it is tried first and wins for this one path.
    svc.on("GET", "/files/special", Reply::text(302, ""));

    Got h = send(svc.port(), http::verb::get, "/health");
    EXPECT_EQ(h.status, 503u);
    EXPECT_EQ(h.headers["X-Why"], "maintenance");
    EXPECT_EQ(h.body, "down");
    EXPECT_EQ(send(svc.port(), http::verb::delete_, "/files/a/b?q=1").body, "file /files/a/b");
    EXPECT_EQ(send(svc.port(), http::verb::get, "/files/special").status, 302u);
    // "/filesX" is not below "/files/", so no override matches, and there is no built-in answer
    // either.
    EXPECT_EQ(send(svc.port(), http::verb::get, "/filesX").status, 404u);

    svc.clear_overrides();
    EXPECT_EQ(send(svc.port(), http::verb::get, "/health").status, 200u);
}

TEST(FakeService, ChunkedGzipAndCutReplies) {
    FakeService svc;
    const std::string text(5000, 'k');
    Reply chunked = Reply::text(200, text);
    chunked.chunked = true;
    Reply zipped = Reply::text(200, text);
    zipped.gzip = true;
    Reply cut = Reply::text(200, text);
    // The reply declares the full length but the connection closes partway through the body.
    cut.close_mid_body = true;
    svc.on("GET", "/chunked", chunked);
    svc.on("GET", "/gzip", zipped);
    svc.on("GET", "/cut", cut);

    Got c = send(svc.port(), http::verb::get, "/chunked");
    EXPECT_FALSE(c.ec) << c.ec.message();
    EXPECT_EQ(c.headers[http::field::transfer_encoding], "chunked");
    EXPECT_EQ(c.body, text);

    Got g = send(svc.port(), http::verb::get, "/gzip");
    EXPECT_EQ(g.headers[http::field::content_encoding], "gzip");
    // 5000 identical bytes compress well, so a smaller body shows the gzip flag was applied, not
    // just the header.
    EXPECT_LT(g.body.size(), text.size());
    EXPECT_EQ(gunzip(g.body), text);

    Got x = send(svc.port(), http::verb::get, "/cut");
    EXPECT_TRUE(x.ec);  // the connection ends before the declared length
    EXPECT_EQ(x.headers[http::field::content_length], "5000");

    Got head = send(svc.port(), http::verb::head, "/health");
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
}

// A request is recorded as it arrives, before a delayed answer goes out, so a test can wait for
// it while the client is still waiting for the reply.
TEST(FakeService, DelayAndWaitingForRequests) {
    FakeService svc;
    Reply slow = Reply::text(200, "late");
    slow.delay = 400ms;
    svc.on("GET", "/slow", slow);

    // Nothing has been sent yet, so waiting 50 ms for one request must fail.
    EXPECT_FALSE(svc.wait_for_count("GET", "/slow", 1, 50ms));
    auto pending = std::async(std::launch::async, [&] { return send(svc.port(), http::verb::get, "/slow"); });
    ASSERT_TRUE(svc.wait_for_count("GET", "/slow", 1, 3s));
    // The request has been recorded, but the 400 ms reply is still pending.
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
    Got got = pending.get();
    EXPECT_EQ(got.body, "late");
    EXPECT_GE(got.took, 400ms);

    // wait_until is given the whole record and waits until its predicate holds or 1 s passes.
    EXPECT_TRUE(svc.wait_until([](const auto& all) { return all.size() == 1 && all[0].target == "/slow"; }, 1s));
    svc.clear_requests();
    EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
