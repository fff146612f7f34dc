// Service probe and portal account: tells a portal from a node by its /health reply, checks the
// saved token against the portal, logs in and out, and ends the portal session so the portal
// frees the GPU at once instead of after its heartbeat time-out.
#include <iconv.h>

#include <cctype>
#include <cstdio>

#include "desktop/app/failure.h"
#include "desktop/app/log.h"
#include "desktop/localsrv/local_server.h"
#include "desktop/localsrv/upstream.h"

namespace krvn::localsrv {

namespace {

constexpr std::chrono::seconds LOGIN_TIMEOUT{15};
constexpr std::chrono::seconds LOGOUT_TIMEOUT{8};
constexpr std::chrono::seconds SESSION_END_TIMEOUT{6};
constexpr std::size_t HEALTH_CHARS = 400;

std::string format(const char* fmt, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
    std::string out;
    const std::string* args[] = {&a, &b, &c};
    int next = 0;
    for (const char* p = fmt; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += *args[next++];
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

const char* PUBLIC_DOWN_HINT = "公网地址 %s 也访问不到 —— 要么处理服务器没有启动，要么这台电脑当前没有网络。";
const char* PUBLIC_UP_HINT =
    "服务器本身是正常的：换成公网地址 %s 就能访问到，只是这台电脑连不到你填的 %s。\n"
    "建议直接把上面的地址改成 %s ——\n"
    "界面和控制都会走公网（一定能打开），而视频流仍然是点对点直连：服务端会同时宣告局域网、Meshnet、公网出口几条路径，由系统自动挑通的那条。\n"
    "如果改完能进界面但点「开始」没有画面，才说明这台电脑与服务器之间确实没有可直连的网络，那时再让两台机器进同一个局域网或同一个 NordVPN Meshnet。";

std::string setting_text(const config::Settings& cfg, const char* key) {
    auto it = cfg.find(key);
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON value taken as text, the way the page's form values are meant: strings as they are,
// nothing as "", anything else in its JSON form.
std::string as_text(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// The charset parameter of a Content-Type value, "" when there is none.
std::string charset_of(std::string_view content_type) {
    std::string lower(content_type);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("charset=");
    if (at == std::string::npos) return {};
    std::string cs = lower.substr(at + 8);
    cs = cs.substr(0, cs.find(';'));
    cs = trim(cs);
    if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
    return cs;
}

// Body text in UTF-8, converted from the declared charset. An unknown charset or bytes that do
// not convert leave the body as it came; the JSON writer later replaces what is not UTF-8.
std::string body_text(const UpstreamReply& reply) {
    std::string cs = charset_of(reply.headers[http::field::content_type]);
    if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") return reply.body;
    iconv_t cd = iconv_open("UTF-8", cs.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return reply.body;
    std::string out(reply.body.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(reply.body.data());
    std::size_t in_left = reply.body.size();
    char* dst = out.data();
    std::size_t out_left = out.size();
    std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) return reply.body;
    out.resize(out.size() - out_left);
    return out;
}

// The first `n` characters of UTF-8 text (a character is a lead byte with its continuations).
std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t chars = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == n) break;
            ++chars;
        }
    }
    return s.substr(0, i);
}

// A session id goes into the upstream path as one opaque segment: everything but letters,
// digits, "-", "_" and "~" is escaped, "." included, so no id can form a dot segment.
std::string path_segment(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

Json parse_json(const std::string& text) { return Json::parse(text); }

// Results are built outside co_return expressions: GCC 12 mishandles some temporaries there.
std::pair<bool, std::string> health_result(bool ok, std::string text) { return {ok, std::move(text)}; }

}  // namespace

asio::awaitable<std::pair<bool, std::string>> LocalServer::_try_health(std::string base) {
    UpstreamRequest req;
    req.url = config::strip_trailing_slashes(std::move(base)) + "/health";
    req.timeout = PROBE_TIMEOUT;
    auto res = co_await upstream_request(std::move(req));
    if (!res) {
        if (res.failure.timeout) {
            char text[64];
            std::snprintf(text, sizeof text, "连接超时（%llds）", static_cast<long long>(PROBE_TIMEOUT.count()));
            co_return health_result(false, text);
        }
        co_return health_result(false, res.failure.text());
    }
    if (res.reply->status != 200) co_return health_result(false, "服务器返回 HTTP " + std::to_string(res.reply->status));
    co_return health_result(true, body_text(*res.reply));
}

asio::awaitable<std::pair<unsigned, Json>> LocalServer::_portal_me() {
    UpstreamRequest req;
    req.url = server_base() + "/api/me";
    req.headers = _auth_headers();
    req.timeout = PROBE_TIMEOUT;
    auto res = co_await upstream_request(std::move(req));
    if (!res) {
        Json err;
        err["error"] = res.failure.text();
        co_return std::pair<unsigned, Json>(0u, std::move(err));
    }
    Json me = Json::parse(res.reply->body, nullptr, /*allow_exceptions=*/false);
    if (me.is_discarded()) me = Json::object();
    co_return std::pair<unsigned, Json>(res.reply->status, std::move(me));
}

asio::awaitable<Response> LocalServer::h_probe(Request&) {
    const std::string server = setting_text(cfg, "server");
    auto [reachable, info] = co_await _try_health(server);
    Json reply;
    if (reachable) {
        probe_error.clear();
        Json health = Json::parse(info, nullptr, /*allow_exceptions=*/false);
        mode = health.is_object() && health.contains("nodes_online") ? "portal" : "node";
        if (mode == "node") {
            reply["ok"] = true;
            reply["server"] = server;
            reply["mode"] = "node";
            reply["health"] = first_chars(info, HEALTH_CHARS);
            co_return json_reply(reply);
        }
        auto [status, me] = co_await _portal_me();
        const Json* user = me.is_object() && me.contains("user") ? &me["user"] : nullptr;
        if (status == 200 && user && user->is_object() && !user->empty()) {
            auth_user = user->contains("username") ? std::optional(as_text(*user, "username")) : std::nullopt;
            reply["ok"] = true;
            reply["server"] = server;
            reply["mode"] = "portal";
            reply["user"] = *user;
            co_return json_reply(reply);
        }
        auth_user.reset();
        std::string error;
        if (status != 401 && status != 403) {
            error = as_text(me, "error");
            if (error.empty()) error = "HTTP " + std::to_string(status);
        }
        reply["ok"] = false;
        reply["auth_required"] = true;
        reply["server"] = server;
        reply["error"] = error;
        co_return json_reply(reply);
    }

    std::string hint;
    std::string pub = setting_text(cfg, "public_url");
    if (!pub.empty() && config::strip_trailing_slashes(pub) != config::strip_trailing_slashes(server)) {
        auto [pub_ok, pub_info] = co_await _try_health(pub);
        hint = pub_ok ? format(PUBLIC_UP_HINT, pub, server, pub) : format(PUBLIC_DOWN_HINT, pub);
    }
    probe_error = info;
    reply["ok"] = false;
    reply["server"] = server;
    reply["error"] = info;
    reply["hint"] = hint;
    co_return json_reply(reply);
}

asio::awaitable<Response> LocalServer::h_login(Request& req) {
    // A body that is not a JSON object throws here and the request ends with 500, nothing changed.
    std::string& raw = co_await req.body();
    Json body = parse_json(raw);
    if (!body.is_object()) throw std::invalid_argument("login body is not a JSON object");

    Json payload;
    payload["username"] = trim(as_text(body, "username"));
    payload["password"] = as_text(body, "password");
    payload["kind"] = "desktop";
    UpstreamRequest up;
    up.method = "POST";
    up.url = server_base() + "/api/login";
    up.headers.set(http::field::content_type, "application/json");
    up.body = payload.dump();
    up.timeout = LOGIN_TIMEOUT;
    auto res = co_await upstream_request(std::move(up));

    Json reply;
    std::string failure;
    Json portal;
    if (!res) {
        failure = res.failure.text();
    } else {
        try {
            portal = parse_json(res.reply->body);
        } catch (const std::exception& e) {
            failure = failure_text(e);
        }
    }
    if (!failure.empty()) {
        reply["ok"] = false;
        reply["error"] = "连不上门户：" + failure;
        co_return json_reply(reply);
    }
    bool accepted = portal.is_object() && portal.contains("ok") && portal["ok"] == true;
    if (!accepted) {
        std::string error = as_text(portal, "error");
        reply["ok"] = false;
        reply["error"] = error.empty() ? "登录失败" : error;
        co_return json_reply(reply);
    }
    // An accepted login without a token is a portal fault: fail before anything is changed.
    const Json& token = portal.at("token");
    if (!token.is_string()) throw std::invalid_argument("portal login reply has no token text");
    const Json user = portal.contains("user") ? portal["user"] : Json();
    cfg["auth_token"] = token;
    config::save(cfg);
    auth_user = as_text(user, "username");
    log("门户登录成功:", *auth_user);
    reply["ok"] = true;
    reply["user"] = user;
    co_return json_reply(reply);
}

asio::awaitable<Response> LocalServer::h_logout(Request&) {
    co_await end_portal_session();
    UpstreamRequest up;
    up.method = "POST";
    up.url = server_base() + "/api/logout";
    up.headers = _auth_headers();
    up.body = std::string();
    up.timeout = LOGOUT_TIMEOUT;
    co_await upstream_request(std::move(up));  // the portal's answer changes nothing here
    cfg["auth_token"] = "";
    config::save(cfg);
    auth_user.reset();
    Json reply;
    reply["ok"] = true;
    co_return json_reply(reply);
}

asio::awaitable<void> LocalServer::end_portal_session() {
    if (!last_sid || last_sid->empty() || mode != "portal") co_return;
    const std::string sid = *last_sid;
    // "." and ".." would be dot segments in any encoding a server normalises; no portal issues
    // such ids, so they count as no session.
    if (sid == "." || sid == "..") co_return;
    UpstreamRequest up;
    up.method = "POST";
    up.url = server_base() + "/api/session/" + path_segment(sid) + "/end";
    up.headers = _auth_headers();
    up.body = std::string();
    up.timeout = SESSION_END_TIMEOUT;
    auto res = co_await upstream_request(std::move(up));
    if (res) log("已结束门户会话", sid);
    else log("结束门户会话失败:", res.failure.message);
    last_sid.reset();
}

}  // namespace krvn::localsrv
