// The service probe and the portal account, driven through the real korvane against the fake
// remote service: what the page is told, what went upstream, and what reached the settings file.
#include <gtest/gtest.h>

#include "desktop/localsrv/upstream.h"
#include "integration/test_service_road_support.h"
#include "tools/fake/fake_service.h"

namespace krvn::test {
namespace {

using fake::FakeService;
using fake::Mode;
using fake::Reply;

// {pub} and {srv} are filled in by fill() with the public address and the unreachable server
// address.
const std::string PUBLIC_UP_HINT_FMT =
    "服务器本身是正常的：换成公网地址 {pub} 就能访问到，只是这台电脑连不到你填的 {srv}。\n"
    "建议直接把上面的地址改成 {pub} ——\n"
    "界面和控制都会走公网（一定能打开），而视频流仍然是点对点直连：服务端会同时宣告局域网、Meshnet、公网出口几条路径，由系统自动挑通的那条。\n"
    "如果改完能进界面但点「开始」没有画面，才说明这台电脑与服务器之间确实没有可直连的网络，那时再让两台机器进同一个局域网或同一个 NordVPN Meshnet。";

// Every occurrence is replaced. The search resumes after the inserted value, so a value that
// itself contains the key is not replaced again. For example, fill("{a}-{a}", "{a}", "x") gives
// "x-x".
std::string fill(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The probe's reply is compared as written, so member order counts too.
TEST(ServiceProbe, NodeHealthBodies) {
    FakeService svc({.mode = Mode::node});
    Korvane k({{"server", svc.url()}});
    struct Case {
        const char* name;
        Reply health;
        std::string expected_health;
    } cases[] = {
        {"plain text", Reply::text(200, "ok"), "ok"},
        {"not JSON, over 400 characters", Reply::text(200, repeat("界", 450)), repeat("界", 400)},
        {"JSON without nodes_online", Reply::json(200, R"({"gpu":"ready"})"), R"({"gpu":"ready"})"},
        {"declared latin-1", Reply{200, {{"Content-Type", "text/plain; charset=iso-8859-1"}}, "caf\xe9"}, "café"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same korvane is reused for all cases; only the fake's /health reply changes between
        // them.
        svc.on("GET", "/health", c.health);
        HttpReply r = k.get("/desktop/probe");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        Json expected = {{"ok", true}, {"server", svc.url()}, {"mode", "node"}, {"health", c.expected_health}};
        EXPECT_EQ(Json::parse(r.body), expected);
        EXPECT_EQ(r.body.find("界"), std::string::npos) << "non-ASCII must be escaped";
    }
    // Node mode needs no account: /api/me is never asked.
    EXPECT_EQ(svc.count("GET", "/api/me"), 0u);
    // Every /health request from every case is checked, not just the last one.
    for (const auto& req : svc.requests("GET", "/health")) {
        EXPECT_FALSE(req.has_header("Authorization"));
        EXPECT_EQ(req.header("User-Agent"), std::string(localsrv::UA));
        EXPECT_FALSE(req.has_header("Accept-Encoding")) << "the health probe sends its User-Agent only";
    }
}

TEST(ServiceProbe, PortalAccountForms) {
    FakeService svc({.mode = Mode::portal, .token = "tok-1"});
    Korvane k({{"server", svc.url()}, {"auth_token", "tok-1"}});

    // The saved token is accepted: form 1 with the user object passed on whole.
    svc.on("GET", "/api/me", Reply::json(200, R"({"user":{"username":"bob","plan":"pro"}})"));
    // The raw body is compared, so the members must be in exactly this order and the user object
    // passed on unchanged.
    EXPECT_EQ(k.get("/desktop/probe").body,
              R"({"ok":true,"server":")" + svc.url() + R"(","mode":"portal","user":{"username":"bob","plan":"pro"}})");
    auto me = svc.requests("GET", "/api/me");
    ASSERT_FALSE(me.empty());
    EXPECT_EQ(me.back().header("Authorization"), "Bearer tok-1");
    // Even with a saved token, /health goes out without Authorization; only /api/me carries the
    // bearer token.
    EXPECT_FALSE(svc.requests("GET", "/health").back().has_header("Authorization"));

    struct Case {
        const char* name;
        const char* health;
        Reply me;
        std::string error;
    } cases[] = {
        {"401 opens the login without a message", R"({"nodes_online":3})", Reply::json(401, R"({"error":"unauthorized"})"), ""},
        {"403 likewise", R"({"nodes_online":3})", Reply::json(403, R"({"error":"banned"})"), ""},
        {"portal's own error", R"({"nodes_online":3})", Reply::json(500, R"({"error":"db down"})"), "db down"},
        {"200 with an empty user", R"({"nodes_online":3})", Reply::json(200, R"({"user":{}})"), "HTTP 200"},
        {"200 with an empty user and an error", R"({"nodes_online":3})", Reply::json(200, R"({"user":{},"error":"x"})"), "x"},
        {"HTML instead of JSON", R"({"nodes_online":3})", Reply::html(502, "<html>bad gateway</html>"), "HTTP 502"},
        {"the key alone makes a portal", R"({"nodes_online":0})", Reply::json(401, "{}"), ""},
        {"null counts as well", R"({"nodes_online":null})", Reply::json(401, "{}"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.on("GET", "/health", Reply::json(200, c.health));
        svc.on("GET", "/api/me", c.me);
        // Every case gives the same four members; only the error text changes.
        Json expected = {{"ok", false}, {"auth_required", true}, {"server", svc.url()}, {"error", c.error}};
        EXPECT_EQ(k.get_json("/desktop/probe"), expected);
    }

    // /api/me failing while /health answered is still the login form, with the failure text.
    svc.on("GET", "/api/me", Reply{.status = 200, .headers = {}, .body = std::string(4000, 'x'), .close_mid_body = true});
    Json r = k.get_json("/desktop/probe");
    EXPECT_EQ(r["auth_required"], true);
    EXPECT_NE(r["error"].get<std::string>().find(": "), std::string::npos) << r;
    // A probe never touches the saved token.
    EXPECT_EQ(k.saved()["auth_token"], "tok-1");
}

TEST(ServiceProbe, WithoutTokenNoAuthorizationIsSent) {
    FakeService svc({.mode = Mode::portal});
    Korvane k({{"server", svc.url()}});
    settle(svc, "GET", "/api/me");
    Json r = k.get_json("/desktop/probe");
    EXPECT_EQ(r, (Json{{"ok", false}, {"auth_required", true}, {"server", svc.url()}, {"error", ""}}));
    // Exactly one /api/me is sent, and it has no Authorization header.
    ASSERT_EQ(svc.count("GET", "/api/me"), 1u);
    EXPECT_FALSE(svc.requests("GET", "/api/me")[0].has_header("Authorization"));
}

TEST(ServiceProbe, UnreachableServiceHints) {
    FakeService pub({.mode = Mode::node});
    const std::string down = dead_url();
    struct Case {
        const char* name;
        std::string public_url;
        std::string hint;
        std::size_t public_probes;
    } cases[] = {
        {"no public address", "", "", 0},
        {"public address equals the server", down + "//", "", 0},
        {"public address reachable", pub.url() + "/",
         fill(fill(PUBLIC_UP_HINT_FMT, "{pub}", pub.url() + "/"), "{srv}", down), 1},
        {"public address down too", dead_url(),
         "", 0},
    };
    // This hint names the case's own public address. That address is a second dead_url() and is
    // only known once the array exists, so the hint is filled in afterwards.
    cases[3].hint = "公网地址 " + cases[3].public_url + " 也访问不到 —— 要么处理服务器没有启动，要么这台电脑当前没有网络。";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pub.clear_requests();
        // A new korvane is started for each case, so nothing carries over from the case before.
        Korvane k({{"server", down}, {"public_url", c.public_url}});
        Json r = k.get_json("/desktop/probe");
        // There are exactly four members: ok, server, error and hint. The hint is an empty string
        // when none applies.
        ASSERT_EQ(r.size(), 4u) << r;
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["server"], down);
        EXPECT_TRUE(r["error"].get<std::string>().starts_with("ConnectError: ")) << r;
        EXPECT_EQ(r["hint"], c.hint);
        // A trailing "/" on the public address gives a single "/" before health.
        EXPECT_EQ(pub.count("GET", "/health"), c.public_probes);
        // The public service must see no request other than the single /health probe.
        EXPECT_EQ(pub.requests().size(), c.public_probes);
    }
}

TEST(ServiceProbe, UnreachableErrorTexts) {
    FakeService svc({.mode = Mode::node});
    Korvane k({{"server", svc.url()}});
    settle(svc, "GET", "/");
    // A successful probe first, so we can see that failures keep the mode.
    ASSERT_EQ(k.get_json("/desktop/probe")["mode"], "node");

    svc.on("GET", "/health", Reply::text(503, "maintenance"));
    // A non-2xx /health gives an error naming the HTTP status.
    EXPECT_EQ(k.get_json("/desktop/probe")["error"], "服务器返回 HTTP 503");

    // The delay of 8 s is past the probe's 6 s limit. The bound of 7.9 s shows that the probe gave
    // up at its own limit rather than waiting for the reply.
    svc.on("GET", "/health", Reply{.status = 200, .headers = {}, .body = "ok", .delay = 8s});
    auto started = std::chrono::steady_clock::now();
    Json r = k.get_json("/desktop/probe");
    EXPECT_EQ(r["error"], "连接超时（6s）");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7900ms) << "the probe waited past its limit";

    svc.on("GET", "/health", Reply{.status = 200, .headers = {}, .body = std::string(5000, 'x'), .close_mid_body = true});
    r = k.get_json("/desktop/probe");
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find(": "), std::string::npos) << r;

    // The mode stays "node" through the failures: /app still asks the node's "/".
    svc.clear_overrides();
    svc.clear_requests();
    EXPECT_EQ(k.get("/app").status, 200);
    EXPECT_EQ(svc.count("GET", "/"), 1u);
}

// A name lookup that hangs (a broken DNS server) ends at the probe's limit, and a service given
// by its address is reached meanwhile, though the hung lookups still hold the system resolver.
TEST(ServiceProbe, HangingNameLookupEndsAtTheLimit) {
    FakeService svc({.mode = Mode::node});
    // The preloaded library makes name lookups hang. The address-based server set up later does
    // not go through that lookup.
    Korvane k({{"server", "http://gpu.slow.test"}},
              {{"LD_PRELOAD", KRVN_BINARY_DIR "/tests/libkrvn_slow_lookup.so"}});
    auto started = std::chrono::steady_clock::now();
    Json r = k.get_json("/desktop/probe");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "连接超时（6s）") << r;
    // The probe's own 6 s and the public address's 6 s for the hint, against a minute's hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the probe waited for the lookup";

    // The server is switched through the config endpoint, so the same process, still holding the
    // hung lookups, is probed again.
    ASSERT_EQ(k.post_json("/desktop/config", Json{{"server", svc.url()}}.dump()).status, 200);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(k.get_json("/desktop/probe")["ok"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "an address waited behind the hung lookups";
}

TEST(ServiceProbe, AddressesThatAreNoAddress) {
    // An empty address, a non-HTTP scheme and a missing scheme all fail before any request, each
    // with an error in "type: message" form.
    for (std::string server : {"", "ftp://127.0.0.1:1", "127.0.0.1:8080"}) {
        SCOPED_TRACE(server);
        Korvane k({{"server", server}});
        Json r = k.get_json("/desktop/probe");
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["server"], server);
        EXPECT_NE(r["error"].get<std::string>().find(": "), std::string::npos) << r;
    }
}

TEST(PortalAccount, LoginSavesTokenAndProbeAccepts) {
    FakeService svc({.mode = Mode::portal, .token = "tok-9", .user = "alice", .password = "secret"});
    Korvane k({{"server", svc.url()}});

    // The username is trimmed but the password is not, so " secret" is refused and no token is
    // saved.
    HttpReply r = k.post_json("/desktop/login", R"({"username":"  alice \n","password":" secret"})");
    EXPECT_EQ(r.body, R"({"ok":false,"error":"\u7528\u6237\u540d\u6216\u5bc6\u7801\u9519\u8bef"})")
        << "the password is sent unchanged, so the blank makes it wrong";
    EXPECT_EQ(k.saved()["auth_token"], "");

    // The extra member in the request is dropped, and the trimmed name "alice" is what reaches the
    // portal.
    r = k.post_json("/desktop/login", R"({"username":"  alice \n","password":"secret","extra":1})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"user":{"username":"alice"}})");
    auto logins = svc.requests("POST", "/api/login");
    ASSERT_EQ(logins.size(), 2u);
    // The portal receives exactly username, password and kind "desktop".
    EXPECT_EQ(Json::parse(logins[1].body), (Json{{"username", "alice"}, {"password", "secret"}, {"kind", "desktop"}}));
    EXPECT_EQ(logins[1].header("Content-Type"), "application/json");
    EXPECT_FALSE(logins[1].has_header("Authorization"));
    EXPECT_EQ(k.saved()["auth_token"], "tok-9");
    EXPECT_TRUE(k.process().wait_for_output("门户登录成功: alice", 5s)) << k.process().output();

    Json p = k.get_json("/desktop/probe");
    EXPECT_EQ(p["ok"], true) << p;
    EXPECT_EQ(p["user"], (Json{{"username", "alice"}}));
}

TEST(PortalAccount, LoginFailures) {
    FakeService svc({.mode = Mode::portal});
    Korvane k({{"server", svc.url()}, {"auth_token", "old"}});
    struct Case {
        const char* name;
        Reply portal;
        std::string error_prefix;  // the whole error unless it ends in "："
    } cases[] = {
        {"refused without error", Reply::json(200, R"({"ok":false})"), "登录失败"},
        {"refused with empty error", Reply::json(403, R"({"ok":false,"error":""})"), "登录失败"},
        {"ok not true", Reply::json(200, R"({"ok":"yes","token":"t"})"), "登录失败"},
        {"HTML error page", Reply::html(502, "<html><body>Bad Gateway</body></html>"), "连不上门户："},
        {"cut mid-body", Reply{.status = 200, .headers = {}, .body = std::string(4000, ' '), .close_mid_body = true}, "连不上门户："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.on("POST", "/api/login", c.portal);
        Json r = Json::parse(k.post_json("/desktop/login", R"({"username":"a","password":"b"})").body);
        ASSERT_EQ(r.size(), 2u) << r;
        EXPECT_EQ(r["ok"], false);
        std::string error = r["error"];
        // A prefix that ends in the full-width colon stands for an error that continues with a
        // "type: message" text. Any other prefix must match the whole error.
        if (c.error_prefix.ends_with("："))
            EXPECT_TRUE(error.starts_with(c.error_prefix) && error.find(": ") != std::string::npos) << error;
        else
            EXPECT_EQ(error, c.error_prefix);
        // No failure, whatever its kind, overwrites the saved token.
        EXPECT_EQ(k.saved()["auth_token"], "old");
    }

    // A request body that is not a JSON object ends that request with 500 and changes nothing.
    svc.clear_requests();
    // A form-encoded body and a JSON array are both refused with 500 before any portal call.
    for (std::string body : {"username=a&password=b", "[1,2]"}) {
        EXPECT_EQ(k.post_json("/desktop/login", body).status, 500) << body;
    }
    EXPECT_EQ(svc.count("POST", "/api/login"), 0u);
    EXPECT_EQ(k.saved()["auth_token"], "old");
    // The server goes on serving.
    EXPECT_EQ(k.get("/").status, 200);
}

TEST(PortalAccount, LoginToUnreachablePortal) {
    const std::string down = dead_url();
    Korvane k({{"server", down}});
    Json r = Json::parse(k.post_json("/desktop/login", R"({"username":"a","password":"b"})").body);
    EXPECT_EQ(r["ok"], false);
    // An unreachable portal gives the connect-failure prefix followed by the error type and
    // message.
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("连不上门户：ConnectError: ")) << r;
}

// A portal that answers too slowly: each account call ends at its own time limit (the account
// query 6 s, login 15 s, logout 8 s), not earlier and not much later.
TEST(PortalAccount, SlowPortalCallsEndAtTheirLimits) {
    FakeService svc({.mode = Mode::portal, .token = "tok"});
    Korvane k({{"server", svc.url()}, {"auth_token", "tok"}});
    settle(svc, "GET", "/app");
    // timed() returns the call's JSON reply together with how long the call took.
    auto timed = [](auto&& call) {
        const auto started = std::chrono::steady_clock::now();
        Json reply = call();
        return std::pair{reply, std::chrono::steady_clock::now() - started};
    };

    svc.on("GET", "/api/me", Reply{.status = 200, .headers = {}, .body = "{}", .delay = 12s});
    auto [probe, probe_took] = timed([&] { return k.get_json("/desktop/probe"); });
    EXPECT_EQ(probe["ok"], false) << probe;
    // Each call must last at least its own limit (6 s, 15 s and 8 s, with 100 ms of slack below)
    // and end well before the fake's delay.
    EXPECT_GE(probe_took, 5900ms);
    EXPECT_LT(probe_took, 9s);

    svc.on("POST", "/api/login", Reply{.status = 200, .headers = {}, .body = "{}", .delay = 20s});
    auto [login, login_took] = timed([&] { return Json::parse(k.post_json("/desktop/login", "{}").body); });
    EXPECT_EQ(login["ok"], false);
    EXPECT_TRUE(login["error"].get<std::string>().starts_with("连不上门户：")) << login;
    EXPECT_GE(login_took, 14900ms);
    EXPECT_LT(login_took, 18s);

    svc.on("POST", "/api/logout", Reply{.status = 200, .headers = {}, .body = "{}", .delay = 12s});
    auto [logout, logout_took] = timed([&] { return Json::parse(k.request("POST", "/desktop/logout").body); });
    // A logout that times out still answers ok and clears the saved token.
    EXPECT_EQ(logout, (Json{{"ok", true}})) << "a portal that does not answer changes nothing for the user";
    EXPECT_GE(logout_took, 7900ms);
    EXPECT_LT(logout_took, 11s);
    EXPECT_EQ(k.saved()["auth_token"], "");
}

TEST(PortalAccount, LogoutEndsSessionOnceAndClearsToken) {
    FakeService svc({.mode = Mode::portal, .token = "tok"});
    Korvane k({{"server", svc.url()}, {"auth_token", "tok"}});
    settle(svc, "GET", "/app");
    ASSERT_EQ(k.get_json("/desktop/probe")["ok"], true);
    // The page's requests under /n/<sid>/ tell which portal session it uses.
    EXPECT_EQ(k.get("/n/sess-1/api/ping").status, 404);

    svc.clear_requests();
    // The request body is ignored. The session end must go out before the logout, and both carry
    // the token.
    EXPECT_EQ(k.request("POST", "/desktop/logout", "ignored").body, R"({"ok":true})");
    auto all = svc.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].method + " " + all[0].target, "POST /api/session/sess-1/end");
    EXPECT_EQ(all[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(all[1].method + " " + all[1].target, "POST /api/logout");
    EXPECT_EQ(all[1].header("Authorization"), "Bearer tok");
    EXPECT_TRUE(k.process().wait_for_output("已结束门户会话 sess-1", 5s));
    EXPECT_EQ(k.saved()["auth_token"], "");

    // The session is gone: a second logout sends only the logout, and without a token.
    svc.clear_requests();
    // The second logout sends no session end, and no Authorization, since the token is already
    // cleared.
    EXPECT_EQ(k.request("POST", "/desktop/logout").body, R"({"ok":true})");
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].target, "/api/logout");
    EXPECT_FALSE(svc.requests()[0].has_header("Authorization"));
}

TEST(PortalAccount, LogoutWhilePortalUnreachable) {
    Korvane k({{"server", dead_url()}, {"auth_token", "tok"}});
    // The request fails with 502 because the server is down, but the id "s" is still noted.
    EXPECT_EQ(k.get("/n/s/x").status, 502);
    EXPECT_EQ(k.request("POST", "/desktop/logout").body, R"({"ok":true})");
    EXPECT_EQ(k.saved()["auth_token"], "");
    // The failed session end is logged with the message only, and the session is forgotten.
    EXPECT_TRUE(k.process().wait_for_output("结束门户会话失败: ", 5s)) << k.process().output();
    // The logged failure must not begin with the error's type name.
    EXPECT_EQ(k.process().output().find("结束门户会话失败: ConnectError"), std::string::npos);
}

TEST(PortalAccount, SessionIdIsOneEscapedSegment) {
    FakeService svc({.mode = Mode::portal});
    Korvane k({{"server", svc.url()}});
    settle(svc, "GET", "/api/me");
    struct Case {
        std::string page_path;
        std::string upstream;  // "" when no session end may be sent
    } cases[] = {
        {"/n/a%3Fb%20c%2F/x", "/api/session/a%3Fb%20c/end"},
        {"/n/%2E%2E/x", ""},
        {"/n/../admin", ""},
        {"/n/", ""},
        {"/n/x.y~z/", "/api/session/x%2Ey~z/end"},
    };
    // Each case shows how a session id taken from the page path is escaped. a%3Fb%20c%2F becomes
    // a%3Fb%20c, x.y~z becomes x%2Ey~z, and the .., %2E%2E and empty forms give no session end at
    // all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page_path);
        // The logout in the case before cleared the remembered session, so each case starts with
        // none.
        k.get(c.page_path);
        svc.clear_requests();
        k.request("POST", "/desktop/logout");
        auto ends = svc.requests();
        // A logout always sends /api/logout, so at least one request is there. A second request is
        // present only when a session end was sent.
        ASSERT_FALSE(ends.empty());
        if (c.upstream.empty()) {
            EXPECT_EQ(ends.size(), 1u) << ends[0].target;
        } else {
            ASSERT_EQ(ends.size(), 2u);
            EXPECT_EQ(ends[0].target, c.upstream);
        }
    }
}

TEST(PortalAccount, NodeModeKeepsSessionAndSendsNoEnd) {
    FakeService svc({.mode = Mode::node});
    Korvane k({{"server", svc.url()}});
    settle(svc, "GET", "/");
    ASSERT_EQ(k.get_json("/desktop/probe")["mode"], "node");
    // In node mode the id is noted, but logout sends only /api/logout.
    k.get("/n/s1/x");
    svc.clear_requests();
    k.request("POST", "/desktop/logout");
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].target, "/api/logout");

    // The id stayed: once the service turns out to be a portal, logout ends that session.
    svc.set_mode(Mode::portal);
    // After the probe has seen the service as a portal, the same logout also ends s1, which was
    // kept all along.
    ASSERT_EQ(k.get_json("/desktop/probe")["auth_required"], true);
    svc.clear_requests();
    k.request("POST", "/desktop/logout");
    ASSERT_EQ(svc.requests().size(), 2u);
    EXPECT_EQ(svc.requests()[0].target, "/api/session/s1/end");
}

TEST(PortalAccount, ExitEndsPortalSession) {
    FakeService svc({.mode = Mode::portal, .token = "tok"});
    Korvane k({{"server", svc.url()}, {"auth_token", "tok"}});
    ASSERT_EQ(k.get_json("/desktop/probe")["ok"], true);
    k.get("/n/live-7/stream");
    // Stopping korvane must exit with 0 and send exactly one session end, with the token, for the
    // session the page used.
    EXPECT_EQ(k.stop(), 0) << k.process().output();
    auto ends = svc.requests("POST", "/api/session/live-7/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].header("Authorization"), "Bearer tok");
    EXPECT_NE(k.process().output().find("已结束门户会话 live-7"), std::string::npos);
}

TEST(PortalAccount, ExitWaitsNoLongerThanSessionEndLimit) {
    FakeService svc({.mode = Mode::portal, .token = "tok"});
    // Every session-end request is held for 30 s, so the exit can only finish by giving up at its
    // own limit.
    svc.on("POST", "/api/session/*", Reply{.status = 200, .headers = {}, .body = "{}", .delay = 30s});
    Korvane k({{"server", svc.url()}, {"auth_token", "tok"}});
    ASSERT_EQ(k.get_json("/desktop/probe")["ok"], true);
    k.get("/n/slow/x");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(k.stop(), 0);
    // Shutdown must not wait out the 30 s delay.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // The session end was sent, even though it was then left unanswered.
    EXPECT_TRUE(svc.wait_for_count("POST", "/api/session/slow/end", 1, 1s));
    EXPECT_NE(k.process().output().find("结束门户会话失败: "), std::string::npos) << k.process().output();
}

}  // namespace
}  // namespace krvn::test
