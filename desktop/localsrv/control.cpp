#include "desktop/localsrv/local_server.h"
#include "desktop/localsrv/not_built.h"

namespace krvn::localsrv {

asio::awaitable<Response> LocalServer::h_state(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_config(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_vcam_open(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_vcam_close(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_vcam_check(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_vcam_repair(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_bridge_status(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_vcam_dump(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_vcam_dump_status(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_vcam_dump_open(Request&) { co_return not_built(); }

}  // namespace krvn::localsrv
