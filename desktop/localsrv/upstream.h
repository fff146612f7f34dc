#pragma once
// The client for every request to the remote service: one fresh connection per request, one
// deadline over connecting, TLS, sending and reading, the program's User-Agent, and bodies
// decoded from gzip/deflate. Failures come back as values with a kind and a message.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

namespace krvn::localsrv {

namespace http = boost::beast::http;

inline constexpr const char* UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/141.0.0.0 Safari/537.36";
inline constexpr std::chrono::seconds PROBE_TIMEOUT{6};

struct UpstreamRequest {
    std::string method = "GET";
    std::string url;            // absolute http:// or https:// address
    http::fields headers;       // sent as given; User-Agent, Host and framing are set by the client
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{PROBE_TIMEOUT};
    int max_redirects = 0;      // 0: a 3xx reply is returned as it is
};

struct UpstreamReply {
    unsigned status = 0;
    http::fields headers;       // without framing and encoding headers' effect: body is decoded
    std::string body;
};

struct UpstreamFailure {
    std::string kind;           // e.g. "ConnectError", "TimeoutError", "SSLError"
    std::string message;
    bool timeout = false;
    std::string text() const { return kind + ": " + message; }
};

struct UpstreamResult {
    std::optional<UpstreamReply> reply;
    UpstreamFailure failure;    // meaningful when reply is empty
    explicit operator bool() const { return reply.has_value(); }
};

// Sends one request on the calling coroutine's executor.
boost::asio::awaitable<UpstreamResult> upstream_request(UpstreamRequest req);

// Whether the certificate of `host` is checked: everything but the loopback, private and
// link-local IP literals and the name localhost, where self-signed certificates are the norm.
bool verifies_certificate(std::string_view host);

// Decodes a gzip, zlib or raw deflate body; throws std::runtime_error on corrupt data.
std::string inflate_body(std::string_view data);

}  // namespace krvn::localsrv
