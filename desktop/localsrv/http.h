#pragma once
// The local server's request and reply types, shared by the server frame, the router and every
// handler. A handler does no socket I/O of its own: it gets a Request and returns the reply.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace krvn::localsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::ordered_json;
using Response = http::response<http::string_body>;

// Every request the local server reads a body from is bounded by this.
inline constexpr std::uint64_t BODY_LIMIT = 64ull * 1024 * 1024;

// Thrown by Request::body() when the body passes BODY_LIMIT; the server answers 413.
struct BodyTooLarge : std::runtime_error {
    BodyTooLarge() : std::runtime_error("request body too large") {}
};

struct Request {
    http::request_header<> header;
    std::string path;   // target without the query string, as received
    std::string query;  // after "?", without it; "" when absent

    // Reads the whole body (at most BODY_LIMIT bytes) the first time it is awaited.
    // `std::string& b = co_await req.body();`
    asio::awaitable<std::reference_wrapper<std::string>> body();
    // True once the body has been read in full (the connection can then be kept alive).
    bool body_consumed() const { return body_ || !has_body(); }
    bool has_body() const;

    // The server installs the reader; tests set the body directly.
    std::function<asio::awaitable<std::string>()> read_body;
    void set_body(std::string b) { body_ = std::move(b); }

private:
    std::optional<std::string> body_;
};

Request make_request(http::request_header<> header);

// JSON reply: ordered members, non-ASCII written as \u escapes.
Response json_reply(const Json& body, http::status status = http::status::ok);
Response html_reply(std::string body, http::status status = http::status::ok);
// {"ok": false, "error": error}: how the desktop endpoints report a failure.
Response failed(const std::string& error, http::status status = http::status::ok);
Response text_reply(http::status status, std::string_view text);

// Query parameter `name` of a raw query string, percent-decoded; nullopt when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);
// Percent-decoding of a path; invalid escapes stay as they are.
std::string percent_decode(std::string_view s);

}  // namespace krvn::localsrv
