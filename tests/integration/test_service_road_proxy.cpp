// The reverse proxy through the real korvane against the fake remote service: what goes
// upstream (path, headers, token, body), what comes back (status, headers, decoded body, the
// desktop markers), and the fallback page or 502 when the service cannot be reached.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "deployment.h"
#include "desktop/localsrv/upstream.h"
#include "desktop/version.h"
#include "integration/test_service_road_support.h"
#include "tools/fake/fake_service.h"

namespace krvn::embedded {
// The fallback page built into the program. The unreachable-service test compares fallback replies
// to it byte for byte.
extern const std::string_view fallback_html;
}

namespace krvn::test {
namespace {

using fake::FakeService;
using fake::Handler;
using fake::Mode;
using fake::Reply;

// The fingerprint as the node agent computes it, by other hands than the program's: the
// machine id as read by the shell and hashed by sha256sum.
std::string expected_fingerprint() {
    // Strips all whitespace so a trailing newline in the file is not hashed. An empty result makes
    // the caller skip the fingerprint comparison.
    std::string id = shell("tr -d ' \\t\\r\\n' < /etc/machine-id");
    if (id.empty()) return "";
    // printf with two %s joins the prefix and the id with no separator and no newline, so the hash
    // covers exactly prefix followed by id.
    std::string digest = shell("printf '%s%s' '" + std::string(deployment::FINGERPRINT_PREFIX) + "' '" + id +
                               "' | sha256sum");
    // sha256sum prints 64 hex digits and then a file marker. The first 32 digits are the 32 that
    // the page marker regex demands.
    return digest.substr(0, 32);
}

TEST(Proxy, PortalAppPageGetsTokenAndMarkers) {
    FakeService svc({.mode = Mode::portal, .token = "tok"});
    // The configured token is what must go upstream, not the Authorization the page sends below.
    Korvane k({{"server", svc.url()}, {"auth_token", "tok"}});
    settle(svc, "GET", "/app");
    // Each header here must be either rewritten or passed. The page's Authorization and
    // Accept-Encoding are replaced, and User-Agent becomes the program's own. Cookie and X-Page
    // pass unchanged.
    HttpReply r = k.request("GET", "/app?from=loading", "",
                            {{"Authorization", "Bearer from-page"},
                             {"Accept-Encoding", "br"},
                             {"User-Agent", "page-agent"},
                             {"Cookie", "c=1"},
                             {"X-Page", "one"}});
    ASSERT_EQ(r.status, 200) << r.body;

    ASSERT_EQ(svc.requests().size(), 1u);
    const auto up = svc.requests()[0];
    EXPECT_EQ(up.target, "/app") << "a forced path drops the query";
    EXPECT_EQ(up.header("Authorization"), "Bearer tok");
    EXPECT_EQ(up.header("User-Agent"), std::string(localsrv::UA));
    // Host names the service's own address and port rather than korvane's.
    EXPECT_EQ(up.header("Host"), "127.0.0.1:" + std::to_string(svc.port()));
    EXPECT_EQ(up.header("Accept-Encoding"), "gzip, deflate") << "only what the proxy can decode";
    EXPECT_EQ(up.header("Cookie"), "c=1");
    EXPECT_EQ(up.header("X-Page"), "one");

    // Caching is forced off on proxied pages, whatever the service sent.
    EXPECT_EQ(r.header("cache-control"), "no-store, max-age=0");
    EXPECT_EQ(r.header("pragma"), "no-cache");
    // Content-Length is recomputed after injection: the script made the body longer, so the
    // upstream length would cut it short.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    // Group 1 is the version string, group 2 the whole info object and group 3 its fingerprint.
    // The script must sit right after the title and just before </head>.
    static const std::regex markers(
        R"re(<title>fake portal</title><script>window\.__DESKTOP__=1;window\.__DESKTOP_VERSION__="([^"]*)";)re"
        R"re(window\.__DESKTOP_INFO__=(\{"fingerprint": "([0-9a-f]{32})", "lan_ips": \[[^\]]*\]\});</script></head>)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, markers)) << r.body;
    EXPECT_EQ(m[1], std::string(VERSION));
    // Compared only when the machine id could be read. The 32-hex shape is already enforced by the
    // regex either way.
    if (std::string fp = expected_fingerprint(); !fp.empty()) {
        EXPECT_EQ(m[3], fp);
    }
    // Parsing group 2 proves that the injected object is real JSON, not only regex-shaped text.
    Json info = Json::parse(std::string(m[2]));
    for (const auto& ip : info["lan_ips"]) {
        std::string a = ip;
        // Each listed address must begin with one of these prefixes. An empty list passes.
        EXPECT_TRUE(a.starts_with("10.") || a.starts_with("192.168.") || a.starts_with("172.")) << a;
    }
}

// A stored token with a line break never reaches the service: it would split the header.
TEST(Proxy, TokenWithLineBreakIsNotSent) {
    FakeService svc({.mode = Mode::node});
    // The CRLF would end the Authorization line and start an X-Injected header if the token were
    // written raw.
    Korvane k({{"server", svc.url()}, {"auth_token", "tok\r\nX-Injected: 1"}});
    settle(svc, "GET", "/");
    ASSERT_EQ(k.get("/api/ping").status, 404) << "the fake service answers unknown paths with 404";
    ASSERT_EQ(svc.requests("GET", "/api/ping").size(), 1u);
    const auto up = svc.requests("GET", "/api/ping")[0];
    // The whole Authorization header is withheld rather than cut at the line break, and no
    // split-off header appears.
    EXPECT_FALSE(up.has_header("Authorization"));
    EXPECT_FALSE(up.has_header("X-Injected"));
}

TEST(Proxy, NodeAppIsRootAndPageAuthorizationPassesWithoutToken) {
    FakeService svc({.mode = Mode::node});
    // No auth_token is configured, so nothing replaces the page's own Authorization.
    Korvane k({{"server", svc.url()}});
    settle(svc, "GET", "/");
    // Confirms that node mode was detected before relying on /app mapping to the root. The probe's
    // own upstream traffic is cleared next.
    ASSERT_EQ(k.get_json("/desktop/probe")["mode"], "node");
    svc.clear_requests();
    // In node mode /app is forwarded as "/" and x=1&y=2 are dropped, as the target check below
    // shows.
    HttpReply r = k.request("GET", "/app?x=1&y=2", "", {{"Authorization", "Basic cGFnZQ=="}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("window.__DESKTOP__=1;"), std::string::npos);
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].target, "/");
    EXPECT_EQ(svc.requests()[0].header("Authorization"), "Basic cGFnZQ==");

    // Other paths keep their query exactly as sent.
    svc.clear_requests();
    // Percent escapes such as %20 and %2F must be neither decoded nor re-encoded on the way up.
    k.get("/api/items?q=a%20b&x=%2F");
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].target, "/api/items?q=a%20b&x=%2F");
}

TEST(Proxy, WhatStaysLocalAndWhatGoesUpstream) {
    FakeService svc({.mode = Mode::portal});
    // A catch-all reply: every forwarded request gets the body "upstream", which tells a proxied
    // reply from a local one.
    svc.on("*", "*", Reply::text(200, "upstream"));
    Korvane k({{"server", svc.url()}});
    settle(svc, "GET", "/");
    // Paths under /desktop/ and /__local stay local even when unknown. /desktop%2Fprobe is neither
    // decoded into a local route nor forwarded. A target without a leading slash gets 400. Bare
    // /desktop and /app/ are forwarded.
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* upstream_target;  // nullptr: nothing may go upstream
    } cases[] = {
        {"GET", "/desktop/nothing", 404, nullptr},
        {"GET", "/desktop/login", 404, nullptr},
        {"PUT", "/desktop/config", 404, nullptr},
        {"GET", "/__local", 404, nullptr},
        {"GET", "/__localfiles/a", 404, nullptr},
        {"GET", "/desktop%2Fprobe", 404, nullptr},
        {"GET", "@evil.example/steal", 400, nullptr},
        {"GET", "/desktop", 200, "/desktop"},
        {"GET", "/app/", 200, "/app/"},
        {"POST", "/", 200, "/"},
        {"PUT", "/app", 200, "/app"},
        {"OPTIONS", "/api/x", 200, "/api/x"},
        // Characters browsers leave raw go upstream byte for byte.
        {"GET", "/api/x?f={\"a\":1}&ids=1|2^3&p=%zz&n=\xc3\xa9", 200, "/api/x?f={\"a\":1}&ids=1|2^3&p=%zz&n=\xc3\xa9"},
        {"GET", "/a|b/{c}/[d]", 200, "/a|b/{c}/[d]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // Cleared for each case, so the empty and single-request checks see only this case's
        // traffic.
        svc.clear_requests();
        HttpReply r = k.request(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.upstream_target) {
            EXPECT_TRUE(svc.requests().empty());
        } else {
            ASSERT_EQ(svc.requests().size(), 1u);
            EXPECT_EQ(svc.requests()[0].method, c.method);
            EXPECT_EQ(svc.requests()[0].target, c.upstream_target);
            // The body proves the reply came from the service and not from a local handler.
            EXPECT_EQ(r.body, "upstream");
        }
    }
}

TEST(Proxy, RequestBodiesByMethod) {
    FakeService svc({.mode = Mode::node});
    svc.on("*", "/echo", Reply::text(200, "done"));
    Korvane k({{"server", svc.url()}});
    settle(svc, "GET", "/");
    // A CRLF, 1000 NUL bytes and a tail check that the body travels as raw bytes, not as a C
    // string or line-based text.
    const std::string body = std::string("{\"a\":1}\r\n") + std::string(1000, '\0') + "end";
    // POST, PUT and PATCH forward the body; DELETE and GET reach the service without it.
    struct Case {
        const char* method;
        bool body_sent;
    } cases[] = {{"POST", true}, {"PUT", true}, {"PATCH", true}, {"DELETE", false}, {"GET", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        svc.clear_requests();
        HttpReply r = k.request(c.method, "/echo", body, {{"Content-Type", "application/x-test"}});
        EXPECT_EQ(r.status, 200);
        ASSERT_EQ(svc.requests().size(), 1u);
        const auto up = svc.requests()[0];
        EXPECT_EQ(up.body, c.body_sent ? body : "");
        // Content-Type is forwarded even when the body is dropped.
        EXPECT_EQ(up.header("Content-Type"), "application/x-test");
        if (!c.body_sent) {
            // A dropped body leaves either no Content-Length or 0, never the length the page sent.
            EXPECT_TRUE(up.header("Content-Length").empty() || up.header("Content-Length") == "0");
        }
    }
    // HEAD goes up as HEAD and comes back without a body.
    svc.clear_requests();
    HttpReply head = k.request("HEAD", "/echo");
    EXPECT_EQ(head.status, 200);
    // The 200 status comes back with no body, as HEAD requires.
    EXPECT_TRUE(head.body.empty());
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].method, "HEAD");
}

TEST(Proxy, BodyLimitIsCheckedBeforeAnythingGoesUpstream) {
    FakeService svc({.mode = Mode::node});
    svc.on("POST", "/big", Handler([](const fake::Request& r) { return Reply::text(200, std::to_string(r.body.size())); }));
    Korvane k({{"server", svc.url()}});
    settle(svc, "GET", "/");
    // 64 MiB is 67108864 bytes. Exactly the limit passes, and the service echoes that length back.
    // One byte more is refused with 413.
    const std::size_t limit = 64ull * 1024 * 1024;
    std::string body(limit, 'b');
    HttpReply r = k.request("POST", "/big", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(limit));
    svc.clear_requests();
    body.push_back('!');
    EXPECT_EQ(k.request("POST", "/big", body).status, 413);
    // Requests were cleared just before, so an empty list proves the oversized body was refused
    // before anything went upstream.
    EXPECT_TRUE(svc.requests().empty());
}

TEST(Proxy, InjectionOnlyBeforeFirstLowercaseHeadOfHtml) {
    FakeService svc({.mode = Mode::node});
    Korvane k({{"server", svc.url()}});
    const std::string marker = "window.__DESKTOP__=1;";
    // Injection needs a content type of exactly lowercase text/html and a lowercase </head>. For
    // "<head></head><p></head>" the script goes in at offset 6, right after "<head>" and before
    // the first </head>. The second </head> is left alone.
    struct Case {
        const char* name;
        std::string type;
        std::string body;
        int markers;
        std::size_t marker_at;  // offset of "<script>" in the reply when markers == 1
    } cases[] = {
        {"two heads: only the first", "text/html; charset=utf-8", "<head></head><p></head>", 1, 6},
        {"capital head tag", "text/html", "<HEAD></HEAD><body>", 0, 0},
        {"JSON holding a head tag", "application/json", "{\"x\":\"</head>\"}", 0, 0},
        {"html without head", "text/html", "<p>hi</p>", 0, 0},
        {"type in capitals", "TEXT/HTML", "<head></head>", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case registers its own reply for /page, and that reply is the one served.
        svc.on("GET", "/page", Reply{200, {{"Content-Type", c.type}}, c.body});
        HttpReply r = k.get("/page");
        std::size_t n = 0;
        // Counts every occurrence, so a second injection would raise n above one.
        for (auto at = r.body.find(marker); at != std::string::npos; at = r.body.find(marker, at + 1)) ++n;
        EXPECT_EQ(n, static_cast<std::size_t>(c.markers)) << r.body;
        // Without injection the body must come back byte for byte.
        if (c.markers == 0) EXPECT_EQ(r.body, c.body);
        else EXPECT_EQ(r.body.find("<script>"), c.marker_at);
        // The Content-Type passes unchanged, capitals included.
        EXPECT_EQ(r.header("content-type"), c.type);
        // Content-Length matches the body as delivered, whether or not a script was added.
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    }
}

TEST(Proxy, ReplyHeadersAndDecodedBodies) {
    FakeService svc({.mode = Mode::node});
    // 20000 bytes give gzip and chunking something to work on. The <head> here is not injected
    // into because the type is text/plain.
    const std::string text = "<html><head></head><body>" + std::string(20000, 'z') + "</body></html>";
    Korvane k({{"server", svc.url()}});
    struct Case {
        const char* name;
        Reply reply;
    } cases[] = {
        {"gzip", Reply{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = text, .gzip = true}},
        {"chunked", Reply{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = text, .chunked = true}},
        {"gzip and chunked",
         Reply{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = text, .chunked = true, .gzip = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.on("GET", "/data", c.reply);
        HttpReply r = k.get("/data");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, text);
        // The page gets plain bytes. The encoding headers are removed and Content-Length is set to
        // the decoded size, 25 + 20000 + 14 = 20039 bytes here.
        EXPECT_EQ(r.header("content-encoding"), "");
        EXPECT_EQ(r.header("transfer-encoding"), "");
        EXPECT_EQ(r.header("content-length"), std::to_string(text.size()));
    }

    // A compression the proxy cannot decode fails the request rather than reaching the page as
    // bytes marked plain.
    svc.on("GET", "/brotli", Reply{.status = 200, .headers = {{"Content-Encoding", "br"}}, .body = "\x1b\x03"});
    // br is outside gzip and deflate, so the reply becomes a 502 with a DecodingError JSON body.
    HttpReply undecodable = k.get("/brotli");
    EXPECT_EQ(undecodable.status, 502);
    EXPECT_EQ(Json::parse(undecodable.body), (Json{{"error", "DecodingError: unsupported Content-Encoding 'br'"}}));

    // A non-2xx status carrying cache validators, two Set-Cookie lines and no Content-Type.
    svc.on("GET", "/cached", Reply{418,
                                   {{"ETag", "\"v1\""},
                                    {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                                    {"Expires", "Tue, 02 Jan 2024 00:00:00 GMT"},
                                    {"Cache-Control", "public, max-age=3600"},
                                    {"Set-Cookie", "a=1"},
                                    {"Set-Cookie", "b=2"},
                                    {"X-Thing", "y"}},
                                   "teapot"});
    HttpReply r = k.get("/cached");
    EXPECT_EQ(r.status, 418) << "an upstream error status goes to the page unchanged";
    EXPECT_EQ(r.body, "teapot");
    // ETag, Last-Modified and Expires are removed and Cache-Control is replaced, even on an error
    // status.
    for (const char* gone : {"etag", "last-modified", "expires"}) EXPECT_EQ(r.header(gone), "") << gone;
    EXPECT_EQ(r.header("cache-control"), "no-store, max-age=0");
    EXPECT_EQ(r.header("pragma"), "no-cache");
    // With two Set-Cookie lines upstream, the reply's header lookup gives b=2.
    EXPECT_EQ(r.header("set-cookie"), "b=2");
    EXPECT_EQ(r.header("x-thing"), "y");
    // With no Content-Type from upstream, the page gets application/octet-stream.
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
}

TEST(Proxy, RedirectsReachThePageUnchanged) {
    FakeService svc({.mode = Mode::node});
    svc.on("GET", "/old", Reply{302, {{"Location", "/new?x=1"}}, ""});
    svc.on("POST", "/form", Reply{303, {{"Location", "http://elsewhere.example/done"}}, ""});
    Korvane k({{"server", svc.url()}});
    settle(svc, "GET", "/");
    // The 302 comes back with its relative Location untouched; the proxy does not follow it.
    HttpReply r = k.get("/old");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/new?x=1");
    // A 303 pointing to another host is also handed back, so the page, not the proxy, decides
    // whether to follow it.
    r = k.request("POST", "/form", "a=1");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "http://elsewhere.example/done");
    // Exactly the two page requests are recorded after settling, and no follow-up GET /new was
    // made.
    EXPECT_EQ(svc.count("GET", "/new"), 0u);
    EXPECT_EQ(svc.requests().size(), 2u);
}

TEST(Proxy, UnreachableServiceGivesFallbackOr502) {
    // dead_url picks a port that was free a moment ago, so connections to it are refused.
    Korvane k({{"server", dead_url()}});
    // /app with or without a query, /index.html and POST / get the embedded page with 200.
    // /index.htm, /api/me and /n/s1/x get a 502 JSON error instead.
    struct Case {
        const char* method;
        const char* target;
        bool fallback;
    } cases[] = {
        {"GET", "/app", true},        {"GET", "/app?x=1", true}, {"GET", "/index.html", true},
        {"POST", "/", true},          {"GET", "/api/me", false}, {"GET", "/index.htm", false},
        {"GET", "/n/s1/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        HttpReply r = k.request(c.method, c.target);
        if (c.fallback) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
            EXPECT_EQ(r.body, std::string(embedded::fallback_html));
        } else {
            EXPECT_EQ(r.status, 502);
            EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
            Json j = Json::parse(r.body);
            ASSERT_EQ(j.size(), 1u);
            // The error text starts with the failure kind followed by a colon and a space.
            EXPECT_TRUE(j["error"].get<std::string>().starts_with("ConnectError: ")) << j;
        }
    }

    // Any reply, a 404 included, counts as contact and clears the state reply's probe_error; a
    // failed request sets it to the failure text.
    std::optional<FakeService> svc(std::in_place, fake::Options{.mode = Mode::node});
    // Points the running korvane at a live service without a restart.
    ASSERT_EQ(k.post_json("/desktop/config", Json{{"server", svc->url()}}.dump()).status, 200);
    EXPECT_EQ(k.get("/api/none").status, 404);
    // A 404 from the service still counts as contact, so probe_error is empty.
    EXPECT_EQ(k.get_json("/desktop/state")["probe_error"], "");
    // Destroying the service closes its port, so the next request fails to connect.
    svc.reset();
    HttpReply failed = k.get("/api/none");
    ASSERT_EQ(failed.status, 502);
    // probe_error holds the same text that the 502 body carried.
    EXPECT_EQ(k.get_json("/desktop/state")["probe_error"], Json::parse(failed.body)["error"]);
}

TEST(Proxy, ServiceFailingMidReplyAndSessionIdStillTaken) {
    FakeService svc({.mode = Mode::portal});
    // Matches any path under /n/. The service cuts the connection partway through a 10000-byte
    // body.
    svc.on("GET", "/n/*", Reply{.status = 200, .headers = {}, .body = std::string(10000, 'q'), .close_mid_body = true});
    Korvane k({{"server", svc.url()}});
    settle(svc, "GET", "/api/me");
    HttpReply r = k.get("/n/abc/x");
    EXPECT_EQ(r.status, 502);
    // The error keeps the "kind: text" shape even when the failure comes after the headers
    // arrived.
    EXPECT_NE(Json::parse(r.body)["error"].get<std::string>().find(": "), std::string::npos);
    svc.clear_requests();
    // Logout ends the session whose id came from the /n/abc/x path, even though that reply failed.
    k.request("POST", "/desktop/logout");
    EXPECT_EQ(svc.count("POST", "/api/session/abc/end"), 1u);
}

// The time limit is 20 s, or 600 s for uploads: by a path naming an upload, or by a body over
// 2 MiB. The three requests run side by side against a service that answers after 21 s.
TEST(Proxy, UploadsGetTheLongTimeLimit) {
    FakeService svc({.mode = Mode::node});
    // 21 s is just past the 20 s limit, so only requests given the 600 s limit can receive the
    // reply.
    svc.on("*", "*", Reply{.status = 200, .headers = {}, .body = "late", .delay = 21s});
    Korvane k({{"server", svc.url()}});
    const std::size_t two_mib = 2 * 1024 * 1024;
    // Exactly 2 MiB keeps the short limit and one byte more gets the long one. upload_persona
    // counts only in the path, not in the query.
    struct Case {
        const char* target;
        std::size_t size;
        bool long_limit;
        HttpReply reply{};
    } cases[] = {
        {"/api/post", two_mib, false},
        {"/api/post", two_mib + 1, true},
        {"/api/x/upload_persona?y=1", 10, true},
        {"/api/x?upload_persona", 10, false},
    };
    // Running in parallel keeps the test near 21 s instead of four times that.
    std::vector<std::thread> threads;
    for (auto& c : cases)
        threads.emplace_back([&] { c.reply = k.request("POST", c.target, std::string(c.size, 'u')); });
    for (auto& t : threads) t.join();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.size));
        if (c.long_limit) {
            EXPECT_EQ(c.reply.status, 200);
            EXPECT_EQ(c.reply.body, "late");
        } else {
            EXPECT_EQ(c.reply.status, 502);
            EXPECT_EQ(Json::parse(c.reply.body)["error"], "TimeoutError: timed out");
        }
    }
}

}  // namespace
}  // namespace krvn::test
