#include "desktop/localsrv/local_server.h"

namespace krvn::localsrv {

asio::awaitable<Response> LocalServer::h_app(Request& req) { co_return co_await proxy(req, mode == "node" ? "/" : "/app"); }

asio::awaitable<Response> LocalServer::h_proxy(Request& req) { co_return co_await proxy(req, std::nullopt); }

asio::awaitable<Response> LocalServer::proxy(Request& req, std::optional<std::string> forced_path) {
    std::string path = forced_path ? *forced_path : percent_decode(req.path);
    for (std::string_view prefix : LOCAL_PREFIXES)
        if (path.starts_with(prefix)) co_return json_reply(Json{{"error", "not found"}}, http::status::not_found);
    // Bodies are read whole for the methods that carry one, so the 64 MiB limit applies here.
    auto method = req.header.method();
    if (method == http::verb::post || method == http::verb::put || method == http::verb::patch)
        co_await req.body();
    Json error;
    error["error"] = "proxy not built yet";
    co_return json_reply(error, http::status::bad_gateway);
}

}  // namespace krvn::localsrv
