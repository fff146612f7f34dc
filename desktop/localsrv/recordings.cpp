#include "desktop/localsrv/local_server.h"
#include "desktop/localsrv/not_built.h"

namespace krvn::localsrv {

asio::awaitable<Response> LocalServer::h_recording_start(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_recording_chunk(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_recording_stop(Request&) { co_return not_built(); }
asio::awaitable<Response> LocalServer::h_open_recordings(Request&) { co_return not_built(); }
void LocalServer::_cleanup_stale_recordings() {}

}  // namespace krvn::localsrv
