#include "desktop/localsrv/server.h"

#include <list>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "desktop/app/failure.h"
#include "desktop/app/log.h"

namespace krvn::localsrv {

using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A connection must deliver its whole header within this time; idle keep-alive connections
// are closed after it as well.
constexpr auto HEADER_TIMEOUT = std::chrono::seconds(60);
// Time for reading a body or writing a reply: generous, since bodies may be 64 MiB uploads.
constexpr auto BODY_TIMEOUT = std::chrono::seconds(600);
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t READ_ROOM = 64 * 1024;
constexpr auto LINGER_TIMEOUT = std::chrono::seconds(2);
constexpr std::size_t LINGER_LIMIT = BODY_LIMIT + (1 << 20);

std::string host_with_port(std::string host, unsigned short port) {
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

// Built outside co_await expressions: GCC 12 miscompiles braced string literals inside them.
Response error_reply(http::status status, const std::string& text) {
    Json body;
    body["error"] = text;
    return json_reply(body, status);
}

bool is_safe_method(http::verb m) {
    return m == http::verb::get || m == http::verb::head || m == http::verb::options;
}

class Server final : public ServerHandle, public std::enable_shared_from_this<Server> {
public:
    Server(tcp::acceptor acceptor, std::shared_ptr<LocalServer> srv, RequestGuard guard)
        : acceptor_(std::move(acceptor)), srv_(std::move(srv)), guard_(std::move(guard)) {}

    void start() { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }

    void cleanup() override {
        boost::system::error_code ec;
        acceptor_.close(ec);
        for (auto* stream : connections_) stream->socket().close(ec);
    }

private:
    asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        while (acceptor_.is_open()) {
            auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
            if (ec) continue;
            asio::co_spawn(acceptor_.get_executor(), session(self, beast::tcp_stream(std::move(socket))),
                           asio::detached);
        }
    }

    asio::awaitable<void> session(std::shared_ptr<Server> /*keeps the server alive*/, beast::tcp_stream stream) {
        auto entry = connections_.insert(connections_.end(), &stream);
        beast::flat_buffer buffer;
        try {
            while (co_await serve_one(stream, buffer)) {
            }
        } catch (const std::exception& e) {
            log("本地服务连接出错:", failure_text(e));
        }
        co_await lingering_close(stream);
        connections_.erase(entry);
    }

    // A reply sent before the request was read whole (413, 431, a route that ignores the body)
    // is lost if the socket closes with unread data, which resets the connection. So stop
    // sending, drain what the client still sends for a short while, then close.
    asio::awaitable<void> lingering_close(beast::tcp_stream& stream) {
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(LINGER_TIMEOUT);
        std::vector<char> scratch(64 * 1024);
        for (std::size_t drained = 0; !ec && drained < LINGER_LIMIT;) {
            auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
            ec = rec;
            drained += n;
        }
        stream.socket().close(ec);
    }

    // Serves one request; false when the connection is to be closed.
    asio::awaitable<bool> serve_one(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);  // the body limit applies only when a handler reads it
        stream.expires_after(HEADER_TIMEOUT);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset || ec == asio::error::eof)
            co_return false;
        // The parser's own limit covers only what one read brings in (fields parsed from an
        // earlier read no longer count), so the header's whole size is checked here as well.
        if (ec == http::error::header_limit || (!ec && n > HEADER_LIMIT))
            co_return co_await refuse(stream, http::status::request_header_fields_too_large);
        if (ec) co_return co_await refuse(stream, http::status::bad_request);

        Response res;
        Request req = make_request(parser.get().base());
        if (unsigned status = guard_.check(req.header)) {
            res = error_reply(static_cast<http::status>(status), "forbidden");
        } else {
            req.read_body = [&]() -> asio::awaitable<std::string> { co_return co_await read_body(stream, buffer, parser); };
            res = co_await handle(req);
        }
        bool keep_alive = parser.get().keep_alive() && req.body_consumed();
        co_return co_await write(stream, std::move(res), req.header.method() == http::verb::head, keep_alive);
    }

    asio::awaitable<std::string> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           http::request_parser<http::string_body>& parser) {
        if (auto len = parser.content_length(); len && *len > BODY_LIMIT) throw BodyTooLarge();
        parser.body_limit(BODY_LIMIT);
        // Reads take what fits in the buffer's free room: without room reserved, a large body
        // would come in 512 bytes at a time. (Only for bodies: the header limit is checked on
        // what the header reads bring in.)
        buffer.reserve(READ_ROOM);
        stream.expires_after(BODY_TIMEOUT);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec == http::error::body_limit) throw BodyTooLarge();
        if (ec) throw boost::system::system_error(ec);
        co_return std::move(parser.get().body());
    }

    asio::awaitable<Response> handle(Request& req) {
        try {
            co_return co_await srv_->dispatch(req);
        } catch (const BodyTooLarge&) {
            co_return error_reply(http::status::payload_too_large, "request body too large");
        } catch (const std::exception& e) {
            log("🔴 请求处理失败:", std::string(req.header.method_string()), req.path, failure_text(e));
            co_return error_reply(http::status::internal_server_error, failure_text(e));
        }
    }

    asio::awaitable<bool> refuse(beast::tcp_stream& stream, http::status status) {
        Response res = error_reply(status, std::string(http::obsolete_reason(status)));
        co_return co_await write(stream, std::move(res), false, false);
    }

    asio::awaitable<bool> write(beast::tcp_stream& stream, Response res, bool head, bool keep_alive) {
        res.keep_alive(keep_alive);
        stream.expires_after(BODY_TIMEOUT);
        if (head) {
            http::response<http::empty_body> header_only{std::move(res.base())};
            auto [ec, n] = co_await http::async_write(stream, header_only, use_tuple);
            co_return !ec && keep_alive;
        }
        auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
        co_return !ec && keep_alive;
    }

    tcp::acceptor acceptor_;
    std::shared_ptr<LocalServer> srv_;
    RequestGuard guard_;
    std::list<beast::tcp_stream*> connections_;
};

tcp::acceptor bind_acceptor(asio::any_io_executor ex, const std::string& host, unsigned short port) {
    tcp::endpoint ep(asio::ip::make_address(host), port);
    tcp::acceptor acceptor(ex);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    return acceptor;
}

}  // namespace

std::vector<unsigned short> candidate_ports(unsigned short port) {
    if (port != 0) return {port};
    std::vector<unsigned short> ports;
    for (unsigned short p = 8790; p <= 8799; ++p) ports.push_back(p);
    ports.push_back(0);
    return ports;
}

std::string RequestGuard::local_origin() const { return "http://" + host_with_port(host, port); }

unsigned RequestGuard::check(const http::request_header<>& header) const {
    // A website whose name resolves to 127.0.0.1 sends its own name as Host: refuse it, so the
    // local API and the token-carrying proxy are reachable only under our own address.
    std::string_view got = header[http::field::host];
    bool host_ok = got == host_with_port(host, port) || boost::iequals(got, host_with_port("localhost", port));
    if (!host_ok) return 403;
    // Another website's page may send simple cross-origin requests; none of them may change state.
    auto origin = header.find(http::field::origin);
    if (origin != header.end() && !is_safe_method(header.method()) && origin->value() != local_origin())
        return 403;
    return 0;
}

asio::awaitable<Served> serve(config::Settings& cfg, Ctx ctx, std::string host, unsigned short port,
                              std::function<void()> on_quit) {
    auto srv = std::make_shared<LocalServer>(cfg, ctx);
    srv->on_quit = std::move(on_quit);
    auto ex = co_await asio::this_coro::executor;
    std::exception_ptr last_error;
    for (unsigned short candidate : candidate_ports(port)) {
        try {
            auto acceptor = bind_acceptor(ex, host, candidate);
            unsigned short bound = acceptor.local_endpoint().port();
            auto server = std::make_shared<Server>(std::move(acceptor), srv, RequestGuard{host, bound});
            server->start();
            co_return Served{server, bound, srv};
        } catch (const std::exception&) {
            last_error = std::current_exception();
        }
    }
    std::rethrow_exception(last_error);
}

}  // namespace krvn::localsrv
