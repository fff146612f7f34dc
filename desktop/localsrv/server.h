#pragma once
// The local server frame: binding to the first free candidate port, one coroutine per
// connection, the request guards (Host, Origin, header and body limits), and the clean-up that
// stops listening and closes every open connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "desktop/localsrv/local_server.h"

namespace krvn::localsrv {

class ServerHandle {
public:
    virtual ~ServerHandle() = default;
    // Stops listening and closes every open connection. Runs on the event loop.
    virtual void cleanup() = 0;
};

struct Served {
    std::shared_ptr<ServerHandle> runner;
    unsigned short port;
    std::shared_ptr<LocalServer> srv;
};

// Candidate ports: `port` alone when non-zero, else 8790..8799 and then 0 (the system's pick).
std::vector<unsigned short> candidate_ports(unsigned short port);

// Binds and starts serving on the calling coroutine's executor. Throws the last bind error when
// no candidate port can be bound.
asio::awaitable<Served> serve(config::Settings& cfg, Ctx ctx, std::string host = "127.0.0.1",
                              unsigned short port = 0, std::function<void()> on_quit = {});

// The request guards, separate from the sockets so they are tested alone.
struct RequestGuard {
    std::string host;          // bound host, as given on the command line
    unsigned short port = 0;   // bound port
    // A status to refuse the request with, or 0 to let it through.
    unsigned check(const http::request_header<>& header) const;
    std::string local_origin() const;  // "http://host:port", no trailing "/"
};

}  // namespace krvn::localsrv
