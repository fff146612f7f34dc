#include "desktop/localsrv/local_server.h"

#include <unistd.h>

#include <array>
#include <string_view>

namespace krvn::localsrv {

namespace {

struct Route {
    http::verb method;
    std::string_view path;
    asio::awaitable<Response> (LocalServer::*handler)(Request&);
};

using S = LocalServer;
constexpr auto GET = http::verb::get;
constexpr auto POST = http::verb::post;

// Registration order; paths match exactly. Anything else, including a known path with another
// method, goes to the proxy.
const std::array<Route, 22> ROUTES{{
    {GET, "/", &S::h_loading},
    {GET, "/app", &S::h_app},
    {POST, "/desktop/login", &S::h_login},
    {POST, "/desktop/logout", &S::h_logout},
    {GET, "/desktop/probe", &S::h_probe},
    {GET, "/desktop/state", &S::h_state},
    {GET, "/desktop/vcam_check", &S::h_vcam_check},
    {POST, "/desktop/vcam_repair", &S::h_vcam_repair},
    {POST, "/desktop/vcam/open", &S::h_vcam_open},
    {POST, "/desktop/vcam/close", &S::h_vcam_close},
    {GET, "/desktop/bridge/status", &S::h_bridge_status},
    {POST, "/desktop/config", &S::h_config},
    {GET, "/desktop/update/check", &S::h_update_check},
    {POST, "/desktop/update/start", &S::h_update_start},
    {GET, "/desktop/update/status", &S::h_update_status},
    {POST, "/desktop/recording/start", &S::h_recording_start},
    {POST, "/desktop/recording/chunk", &S::h_recording_chunk},
    {POST, "/desktop/recording/stop", &S::h_recording_stop},
    {POST, "/desktop/open_recordings", &S::h_open_recordings},
    {POST, "/desktop/vcam/dump", &S::h_vcam_dump},
    {GET, "/desktop/vcam/dump", &S::h_vcam_dump_status},
    {POST, "/desktop/vcam/dump/open", &S::h_vcam_dump_open},
}};

bool method_matches(http::verb route, http::verb request) {
    return route == request || (route == GET && request == http::verb::head);
}

}  // namespace

LocalServer::LocalServer(config::Settings& cfg_, Ctx ctx_)
    : cfg(cfg_), ctx(ctx_), update(initial_update_state()) {
    update_result = _read_update_result();
    recordings.clear();
    _cleanup_stale_recordings();
}

LocalServer::~LocalServer() {
    // Recordings the page never stopped stay as temporary files for the start-up clean-up; their
    // files close with the table, after the pool has finished the writes that still hold them.
    pool_.join();
}

asio::awaitable<Response> LocalServer::dispatch(Request& req) {
    for (const auto& route : ROUTES)
        if (route.path == req.path && method_matches(route.method, req.header.method()))
            co_return co_await (this->*route.handler)(req);
    co_return co_await h_proxy(req);
}

http::fields LocalServer::_auth_headers() const {
    http::fields headers;
    auto it = cfg.find("auth_token");
    if (it == cfg.end() || !it->is_string()) return headers;
    const std::string& token = it->get_ref<const std::string&>();
    // A line break would end the header and start others of the token's making: such a token
    // is not sent at all.
    if (token.empty() || token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return headers;
    headers.set(http::field::authorization, "Bearer " + token);
    return headers;
}

std::string LocalServer::server_base() const {
    auto it = cfg.find("server");
    return it != cfg.end() && it->is_string() ? config::strip_trailing_slashes(it->get<std::string>()) : "";
}

Json LocalServer::initial_update_state() {
    return Json{{"state", "idle"}, {"progress", 0}, {"total", 0}, {"version", ""}, {"error", ""}};
}

}  // namespace krvn::localsrv
