/*
 * Splits a parsed request header into path and query, reads the body at most once on demand,
 * builds HTTP/1.1 replies with their length already set, and decodes percent escapes in paths and
 * query strings. Handlers get a Request from make_request and must await body() before touching
 * the body. The JSON, HTML and text builders differ only in content type and body.
 */
#include "desktop/localsrv/http.h"

#include <boost/asio/use_awaitable.hpp>

namespace krvn::localsrv {

// The first await calls the installed reader and keeps its text; later awaits return that same
// string. With no reader and no body set, an empty string is kept. The reference lives as long as
// the Request.
asio::awaitable<std::reference_wrapper<std::string>> Request::body() {
    // No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.
    if (!body_ && read_body) {
        std::string text = co_await read_body();
        body_ = std::move(text);
    } else if (!body_) {
        body_.emplace();
    }
    co_return std::ref(*body_);
}

// Any Transfer-Encoding header counts as a body. Content-Length counts unless its text is exactly
// "0", so "00" still counts.
bool Request::has_body() const {
    if (header.count(http::field::transfer_encoding)) return true;
    auto it = header.find(http::field::content_length);
    return it != header.end() && it->value() != "0";
}

// With no '?', find gives npos, substr takes the whole target and query stays empty. "/a?x=1"
// gives path "/a" and query "x=1". Nothing is decoded here.
Request make_request(http::request_header<> header) {
    Request req;
    std::string_view target = header.target();
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    req.header = std::move(header);
    return req;
}

Response json_reply(const Json& body, http::status status) {
    // 11 is the HTTP version, 1.1; prepare_payload then sets Content-Length from the body.
    Response res{status, 11};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    // No indentation, non-ASCII escaped, invalid UTF-8 replaced rather than thrown.
    res.body() = body.dump(-1, ' ', true, Json::error_handler_t::replace);
    res.prepare_payload();
    return res;
}

Response failed(const std::string& error, http::status status) {
    Json body;
    body["ok"] = false;
    body["error"] = error;
    return json_reply(body, status);
}

Response html_reply(std::string body, http::status status) {
    Response res{status, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response text_reply(http::status status, std::string_view text) {
    Response res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text);
    res.prepare_payload();
    return res;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs two characters after '%'. A bad or short escape leaves the '%' as an ordinary
        // character.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%4a" gives 4*16+10 = 74, which is 'J'.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
    }
    return out;
}
}  // namespace

std::string percent_decode(std::string_view s) { return decode(s, false); }

// Names are compared after decoding, and the first match wins. "a=1&b=2" with name "b": "a=1"
// fails, four characters are dropped, and "b=2" gives "2". A pair without '=' gives "".
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (decode(pair.substr(0, eq), true) == name)
            return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace krvn::localsrv
