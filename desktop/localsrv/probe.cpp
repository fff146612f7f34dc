#include "desktop/localsrv/local_server.h"
#include "desktop/localsrv/not_built.h"

namespace krvn::localsrv {

asio::awaitable<Response> LocalServer::h_probe(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_login(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_logout(Request&) { co_return not_built(); }
asio::awaitable<void> LocalServer::end_portal_session() { co_return; }

}  // namespace krvn::localsrv
