/*
 * Sends requests to the remote service. upstream_request follows redirects one hop at a time, and
 * all hops share a single deadline. For each hop, one_request parses the address into a Target and
 * resolves the host, skipping the lookup for IP literals. It then connects on a beast tcp_stream
 * whose absolute expiry also bounds the TLS handshake, the write and the read. exchange builds and
 * sends the request, and finish_reply decodes the body. Both TLS contexts are process-wide statics
 * with session caching off, so requests share configuration but no session state.
 */
#include "desktop/localsrv/upstream.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <memory>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace krvn::localsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Awaiting with this token yields the error code in a tuple instead of throwing, so each failure
// can become an UpstreamFailure value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The port is kept as text because the resolver takes the service as a string. host_header comes
// from encoded_host_and_port, so an IPv6 host keeps its brackets there.
struct Target {
    bool tls = false;
    std::string host;         // name or address, IPv6 without brackets
    std::string port;
    std::string host_header;  // host[:port] as written in the address
    std::string target;       // path and query
};

// The address splits into the service's origin, which must be a well-formed http(s) URL, and the
// rest (path and query), which goes on byte for byte as the page sent it: browsers leave
// characters such as { } | ^ raw in queries that a strict URL parser refuses.
std::optional<Target> parse_target(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const auto rest_at = url.find_first_of("/?#", scheme_end + 3);
    const std::string_view rest = rest_at == std::string_view::npos ? "" : url.substr(rest_at);
    // Nothing that could end the request line or start a header.
    for (unsigned char c : rest)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    auto u = boost::urls::parse_uri(url.substr(0, rest_at));
    if (!u) return std::nullopt;
    Target t;
    if (u->scheme_id() == boost::urls::scheme::https) t.tls = true;
    else if (u->scheme_id() != boost::urls::scheme::http) return std::nullopt;
    t.host = u->host_address();
    if (t.host.empty()) return std::nullopt;
    if (u->has_port() && !u->port().empty() && u->port_number() == 0) return std::nullopt;  // beyond 65535
    t.port = u->has_port() && !u->port().empty() ? std::to_string(u->port_number()) : (t.tls ? "443" : "80");
    t.host_header = u->encoded_host_and_port();
    t.target = std::string(rest.substr(0, rest.find('#')));
    if (t.target.empty() || t.target[0] != '/') t.target.insert(0, "/");
    return t;
}

// The returned SSL_CTX is handed to an ssl::context, which takes ownership of it.
SSL_CTX* make_ctx(bool verify) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Nothing may carry over from one upstream request to the next, TLS sessions included.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (verify) {
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
}

// Both contexts are built once, on first use, and shared by every request. Function-local statics
// are initialised once even when first reached from several threads.
ssl::context& tls_context(bool verify) {
    static ssl::context checked{make_ctx(true)};
    static ssl::context unchecked{make_ctx(false)};
    return verify ? checked : unchecked;
}

// Any of the three cancellation or timeout codes becomes TimeoutError with the timeout flag set.
// Any code in Beast's HTTP parser category, the category of bad_version, is reported as
// RemoteProtocolError.
UpstreamFailure failure_of(const boost::system::error_code& ec, std::string_view kind) {
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::timed_out)
        return {"TimeoutError", "timed out", true};
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) return {"RemoteProtocolError", ec.message()};
    return {std::string(kind), ec.message()};
}

// When the peer's certificate was rejected, the X509 reason is more useful than the generic
// handshake error text.
std::string tls_failure_message(SSL* ssl, const boost::system::error_code& ec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    return ec.message();
}

// The caller's framing headers are dropped so that prepare_payload sets them from the body
// actually sent. Host and User-Agent overwrite any values the caller gave. insert keeps repeated
// caller headers as separate fields.
http::request<http::string_body> build_request(const UpstreamRequest& req, const Target& t) {
    http::request<http::string_body> r;
    r.method_string(req.method);
    r.target(t.target);
    r.version(11);
    for (const auto& f : req.headers) r.insert(f.name_string(), f.value());
    r.erase(http::field::content_length);
    r.erase(http::field::transfer_encoding);
    r.set(http::field::host, t.host_header);
    r.set(http::field::user_agent, UA);
    if (req.body) r.body() = *req.body;
    r.prepare_payload();
    return r;
}

// Content-Encoding is removed after decoding, so the returned headers describe the decoded body.
UpstreamReply finish_reply(http::response<http::string_body>&& res) {
    UpstreamReply reply;
    reply.status = res.result_int();
    std::string encoding(res[http::field::content_encoding]);
    boost::trim(encoding);
    if (boost::iequals(encoding, "gzip") || boost::iequals(encoding, "x-gzip") ||
        boost::iequals(encoding, "deflate")) {
        // inflate_body throws on corrupt data; exchange turns that into a DecodingError.
        reply.body = inflate_body(res.body());
    } else if (encoding.empty() || boost::iequals(encoding, "identity")) {
        reply.body = std::move(res.body());
    } else {
        // Bodies are handed on decoded; one we cannot decode is a failed reply, not garbage.
        throw std::runtime_error("unsupported Content-Encoding '" + encoding + "'");
    }
    res.erase(http::field::content_encoding);
    reply.headers = std::move(res.base());
    return reply;
}

template <class Stream>
asio::awaitable<UpstreamResult> exchange(Stream& stream, const UpstreamRequest& req, const Target& t) {
    auto request = build_request(req, t);
    auto [wec, wn] = co_await http::async_write(stream, request, use_tuple);
    if (wec) co_return UpstreamResult{std::nullopt, failure_of(wec, "WriteError")};
    // Reads take what fits in the buffer's free room; without room reserved, a large reply would
    // come in 512 bytes at a time.
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    http::response_parser<http::string_body> parser;
    // Bodies have no size limit, but headers are capped at 256 KiB. For HEAD, skip tells the
    // parser that no body follows, even when Content-Length says otherwise.
    parser.body_limit(boost::none);
    parser.header_limit(256 * 1024);
    if (req.method == "HEAD") parser.skip(true);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (rec) co_return UpstreamResult{std::nullopt, failure_of(rec, "ReadError")};
    // finish_reply throws for an unknown encoding or a bad compressed body; both become a
    // DecodingError result instead of escaping the coroutine.
    try {
        co_return UpstreamResult{finish_reply(parser.release()), {}};
    } catch (const std::exception& e) {
        co_return UpstreamResult{std::nullopt, {"DecodingError", e.what()}};
    }
}

// One name lookup that the deadline can end. The system's resolver cannot be interrupted, so at
// the deadline the lookup is left to finish on its own; its state lives until then.
struct Lookup {
    // A Lookup is held by shared_ptr and captured by the resolve handler, so it outlives resolve()
    // when the deadline comes first.
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
    tcp::resolver resolver;
    asio::steady_timer done;  // waited on until the deadline; cancelled when the lookup ends
    bool finished = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
};

asio::awaitable<tcp::resolver::results_type> resolve(const Target& t, Clock::time_point deadline,
                                                      UpstreamFailure& failure) {
    // An address needs no lookup, and must not queue behind a slow one on the resolver's thread.
    boost::system::error_code not_ip;
    const auto ip = asio::ip::make_address(t.host, not_ip);
    if (!not_ip) {
        // stoul cannot fail here: t.port is either to_string of a valid port or "443"/"80".
        const auto port = static_cast<unsigned short>(std::stoul(t.port));
        co_return tcp::resolver::results_type::create(tcp::endpoint(ip, port), t.host, t.port);
    }
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    // The timer runs to the deadline. The resolve handler cancels it, so async_wait returns as
    // soon as the lookup ends. If the deadline passes first, finished is still false.
    lookup->done.expires_at(deadline);
    lookup->resolver.async_resolve(t.host, t.port,
                                   [lookup](boost::system::error_code ec, tcp::resolver::results_type r) {
                                       lookup->ec = ec;
                                       lookup->results = std::move(r);
                                       lookup->finished = true;
                                       lookup->done.cancel();
                                   });
    co_await lookup->done.async_wait(use_tuple);
    if (!lookup->finished) {
        // The handler may still run later and write into *lookup; the capture keeps that object
        // alive until then.
        lookup->resolver.cancel();
        failure = {"TimeoutError", "timed out", true};
    } else if (lookup->ec) {
        failure = failure_of(lookup->ec, "ConnectError");
    }
    // On failure the results are empty; one_request checks failure.kind before using them.
    co_return lookup->results;
}

asio::awaitable<UpstreamResult> one_request(const UpstreamRequest& req, Clock::time_point deadline) {
    auto t = parse_target(req.url);
    if (!t) co_return UpstreamResult{std::nullopt, {"InvalidURL", "unsupported address '" + req.url + "'"}};
    UpstreamFailure failure;
    auto endpoints = co_await resolve(*t, deadline, failure);
    if (!failure.kind.empty()) co_return UpstreamResult{std::nullopt, failure};

    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream tcp(ex);
    tcp.expires_at(deadline);
    // async_connect tries the resolved endpoints in turn and stops at the first that accepts.
    // Reaching the deadline ends it with a timeout code.
    auto [cec, ep] = co_await tcp.async_connect(endpoints, use_tuple);
    if (cec) co_return UpstreamResult{std::nullopt, failure_of(cec, "ConnectError")};
    if (!t->tls) co_return co_await exchange(tcp, req, *t);

    bool verify = verifies_certificate(t->host);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), tls_context(verify));
    boost::system::error_code ip_ec;
    // SNI carries only host names, so an IP literal is sent without one. Host-name checking is
    // added only when the certificate is verified at all.
    asio::ip::make_address(t->host, ip_ec);
    if (ip_ec) SSL_set_tlsext_host_name(stream.native_handle(), t->host.c_str());
    if (verify) stream.set_verify_callback(ssl::host_name_verification(t->host));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) {
        auto f = failure_of(hec, "SSLError");
        // A timeout keeps "timed out". Other handshake failures get the certificate-specific
        // message when verification was the cause.
        if (!f.timeout) f.message = tls_failure_message(stream.native_handle(), hec);
        co_return UpstreamResult{std::nullopt, f};
    }
    co_return co_await exchange(stream, req, *t);
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool verifies_certificate(std::string_view host) {
    if (boost::iequals(host, "localhost")) return false;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return true;
    if (addr.is_loopback()) return false;
    if (addr.is_v6()) {
        auto v6 = addr.to_v6();
        if (v6.is_link_local()) return false;
        if (v6.is_v4_mapped()) return verifies_certificate(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string());
        return (v6.to_bytes()[0] & 0xfe) != 0xfc;  // fc00::/7, unique local
    }
    auto b = addr.to_v4().to_bytes();
    bool priv = b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
    bool link_local = b[0] == 169 && b[1] == 254;
    return !(priv || link_local);
}

std::string inflate_body(std::string_view data) {
    // Each pass inflates into a 64 KiB chunk and appends what was produced. The loop ends at
    // stream end or on any error. Z_BUF_ERROR with no input left means the data was cut short.
    // Only Z_STREAM_END counts as success.
    auto run = [&](int window_bits, std::string& out) {
        z_stream zs{};
        if (inflateInit2(&zs, window_bits) != Z_OK) return false;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        char chunk[64 * 1024];
        int rc = Z_OK;
        while (rc == Z_OK) {
            zs.next_out = reinterpret_cast<Bytef*>(chunk);
            zs.avail_out = sizeof chunk;
            rc = inflate(&zs, Z_NO_FLUSH);
            out.append(chunk, sizeof chunk - zs.avail_out);
            if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
        }
        inflateEnd(&zs);
        return rc == Z_STREAM_END;
    };
    // An empty body decodes to empty rather than failing, even when it is labelled compressed.
    if (data.empty()) return {};
    std::string out;
    if (run(15 + 32, out)) return out;  // gzip or zlib wrapper, detected from the header
    out.clear();
    // Raw deflate fails the header check in the first pass, so the partial output is cleared and
    // the data is inflated again without a wrapper.
    if (run(-15, out)) return out;      // "deflate" sent without the zlib wrapper
    throw std::runtime_error("compressed body is corrupt or cut short");
}

asio::awaitable<UpstreamResult> upstream_request(UpstreamRequest req) {
    // The deadline is fixed once, so every redirect hop spends from the same budget.
    auto deadline = Clock::now() + req.timeout;
    for (int hop = 0;; ++hop) {
        auto result = co_await one_request(req, deadline);
        // With max_redirects 2, hops 0 and 1 may follow a redirect, and hop 2 returns whatever it
        // got. Failures return at once.
        if (!result || hop >= req.max_redirects || !is_redirect(result.reply->status)) co_return result;
        auto location = result.reply->headers[http::field::location];
        auto base = boost::urls::parse_uri(req.url);
        auto ref = boost::urls::parse_uri_reference(location);
        // A missing or unparsable Location ends the loop and returns the 3xx reply itself.
        if (location.empty() || !base || !ref) co_return result;
        boost::urls::url next;
        if (!boost::urls::resolve(*base, *ref, next)) co_return result;
        req.url = std::string(next.buffer());
        // A 303 always switches to GET without a body. A 301 or 302 does so only after a POST. 307
        // and 308 keep the method and body. The caller's headers carry over to every hop.
        if (result.reply->status == 303 || ((result.reply->status == 301 || result.reply->status == 302) && req.method == "POST")) {
            req.method = "GET";
            req.body.reset();
        }
    }
}

}  // namespace krvn::localsrv
