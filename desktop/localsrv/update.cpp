/*
 * Update handlers for a build without the updater: check and start answer with not_built(), status
 * replies with `update` as JSON, and the stored result reads as null.
 */
#include "desktop/localsrv/local_server.h"
#include "desktop/localsrv/not_built.h"

namespace krvn::localsrv {

asio::awaitable<Response> LocalServer::h_update_check(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_update_start(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_update_status(Request&) { co_return json_reply(update); }
Json LocalServer::_read_update_result() { return nullptr; }

}  // namespace krvn::localsrv
