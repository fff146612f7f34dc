#include "tools/fake/fake_service.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zlib.h>

#include "desktop/version.h"

namespace krvn::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

// Awaited operations then yield a tuple of (error_code, result) instead of throwing, so sessions
// can end quietly on errors.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Large enough for the biggest bodies the client forwards (64 MiB) with room to spare.
constexpr std::uint64_t BODY_LIMIT = 256ull * 1024 * 1024;

// The characters are cast to unsigned char before tolower, because a negative char value is
// undefined for it; strings of different length never compare equal.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // len receives the digest length, 32 for SHA-256, so the hex string has 64 characters.
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        hex += buf;
    }
    return hex;
}

std::string gzip(std::string_view in) {
    z_stream zs{};
    // Window bits of 15 + 16 make zlib write a gzip header and trailer instead of a zlib wrapper.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound gives an upper bound for one-shot compression, so a single Z_FINISH call can
    // finish, and out is then cut to total_out.
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Any result other than Z_STREAM_END throws, but only after deflateEnd has freed the stream.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

// Headers with these names are dropped from a reply's own list, because serialize writes its own
// framing header.
bool is_framing(std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

// The bytes of one reply on the wire. With close_mid_body only the first half of the body goes out.
std::string serialize(const Reply& r, bool head_only, bool keep_alive) {
    // The body is compressed before the head is built, so Content-Length counts the compressed
    // bytes.
    std::string body = r.gzip ? gzip(r.body) : r.body;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                      std::string(http::obsolete_reason(http::int_to_status(r.status))) + "\r\n";
    for (const auto& [name, value] : r.headers) {
        // A gzip reply also drops any Content-Encoding it was given, so only one such header goes
        // out.
        if (is_framing(name) || (r.gzip && iequals(name, "content-encoding"))) continue;
        out += name + ": " + value + "\r\n";
    }
    if (r.gzip) out += "Content-Encoding: gzip\r\n";
    out += r.chunked ? "Transfer-Encoding: chunked\r\n"
                     : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    // HEAD gets the full head, including the Content-Length of the body it would have had, but no
    // body.
    if (head_only) return out;

    std::string wire;
    if (r.chunked) {
        // Several chunks, so a client that only handles one is caught.
        std::size_t step = std::max<std::size_t>(1, (body.size() + 2) / 3);
        // The step is a third of the body, rounded up: a 10-byte body gives a step of 4 and chunks
        // of 4, 4 and 2. An empty body gives a step of 1 and no data chunks, only the closing zero
        // chunk.
        for (std::size_t at = 0; at < body.size(); at += step) {
            std::string_view piece = std::string_view(body).substr(at, step);
            char size[20];
            // Chunk sizes are written in hex, which is how HTTP chunk size lines are read.
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            wire += size;
            wire.append(piece);
            wire += "\r\n";
        }
        wire += "0\r\n\r\n";
    } else {
        wire = std::move(body);
    }
    // The cut also counts chunk framing, so a chunked reply may stop in the middle of a size line;
    // a 10-byte plain body sends 5 bytes. The head always goes out whole.
    if (r.close_mid_body) wire.resize(wire.size() / 2);
    return out + wire;
}

Reply json_reply(int status, const Json& j) {
    // The replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing, and an indent
    // of -1 gives compact output.
    return Reply::json(status, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string app_page(std::string_view title) {
    return "<!DOCTYPE html><html lang=\"zh\"><head><meta charset=\"utf-8\"><title>" + std::string(title) +
           "</title></head><body><h1 id=\"app\">" + std::string(title) + "</h1></body></html>";
}

// The application page: the demo page of the desktop contract (tools/fake/demo_page.html, read
// at each request) with `title` in place, or the plain page when the file cannot be read.
std::string demo_page(std::string_view title) {
    // A missing file leaves the stream failed and page empty, which selects the plain page; an
    // empty file does the same.
    std::ifstream in(KRVN_SOURCE_DIR "/tools/fake/demo_page.html", std::ios::binary);
    std::string page{std::istreambuf_iterator<char>(in), {}};
    if (page.empty()) return app_page(title);
    for (auto at = page.find("{{TITLE}}"); at != std::string::npos; at = page.find("{{TITLE}}", at))
        page.replace(at, 9, title);
    return page;
}

}  // namespace

// With no '?', find returns npos and substr(0, npos) keeps the whole target.
std::string Request::path() const { return target.substr(0, target.find('?')); }

bool Request::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string Request::header(std::string_view name) const {
    std::string value;
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) value = v;
    return value;
}

Reply Reply::json(int status, std::string_view json_text) {
    // Aggregate order is status, headers, body; delay, chunked, gzip and close_mid_body keep their
    // defaults.
    return {status, {{"Content-Type", "application/json; charset=utf-8"}}, std::string(json_text)};
}
Reply Reply::html(int status, std::string body) {
    return {status, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}
Reply Reply::text(int status, std::string body) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// The acceptor is declared after io because it is built from it, and members are constructed in
// declaration order.
struct FakeService::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Loops over the requests on one connection for keep-alive. A new parser is made for each
    // request, while buf lives across the loop, so bytes already read for the next request are
    // kept.
    static asio::awaitable<void> session(FakeService* self, tcp::socket sock) {
        beast::flat_buffer buf;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // A body above BODY_LIMIT makes async_read fail, which ends the session with no reply.
            parser.body_limit(BODY_LIMIT);
            auto [ec, n] = co_await http::async_read(sock, buf, parser, use_tuple);
            if (ec) co_return;
            const auto& msg = parser.get();
            Request req{std::string(msg.method_string()), std::string(msg.target()), {}, msg.body()};
            for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
            // The request is recorded before it is answered, so waiters wake before the reply is
            // written.
            self->record(req);

            Reply rep = self->answer(req);
            if (rep.delay.count() > 0) {
                asio::steady_timer timer(sock.get_executor(), rep.delay);
                // The outcome of the wait is ignored. When stop() halts the loop, a coroutine
                // suspended here is destroyed.
                co_await timer.async_wait(use_tuple);
            }
            // close_mid_body forces the connection closed, since a truncated body leaves nothing
            // usable after it on the stream.
            bool keep_alive = msg.keep_alive() && !rep.close_mid_body;
            std::string wire;
            try {
                wire = serialize(rep, req.method == "HEAD", keep_alive);
            } catch (const std::exception& e) {
                // Failures inside serialize, such as a gzip error, become a plain 500 and the
                // connection is closed.
                wire = serialize(Reply::text(500, e.what()), false, false);
                keep_alive = false;
            }
            auto [wec, written] = co_await asio::async_write(sock, asio::buffer(wire), use_tuple);
            if (wec || !keep_alive) {
                beast::error_code ignored;
                sock.shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
        }
    }

    static asio::awaitable<void> accept_loop(FakeService* self, tcp::acceptor& acc) {
        for (;;) {
            // Each accepted socket gets its own detached coroutine on the same executor, so all
            // sessions run on the single io thread, one at a time.
            auto [ec, sock] = co_await acc.async_accept(use_tuple);
            if (ec) {
                // A closed acceptor or an aborted accept ends the loop; any other accept error is
                // retried.
                if (!acc.is_open() || ec == asio::error::operation_aborted) co_return;
                continue;
            }
            asio::co_spawn(acc.get_executor(), session(self, std::move(sock)), asio::detached);
        }
    }
};

FakeService::FakeService(Options opts) : impl_(std::make_unique<Impl>()), opts_(std::move(opts)) {
    // The release is set before the thread starts, so the first request already sees a version and
    // an installer body.
    set_release(VERSION, "fake installer for Korvane\n");
    // Port 0 lets the system choose one; local_endpoint reads back the port actually bound.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), opts_.port);
    impl_->acceptor.open(ep.protocol());
    // reuse_address lets a fixed port be bound again while an earlier socket on it is still in
    // TIME_WAIT.
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, Impl::accept_loop(this, impl_->acceptor), asio::detached);
    // run keeps going until stop(), because accept_loop always has an accept pending.
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
    // impl_ is null after the first stop, so later calls, including the one from the destructor,
    // do nothing.
    if (!impl_) return;
    // The thread is joined before the acceptor is touched, so no handler runs at the same time as
    // the close.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Destroying the loop destroys the suspended sessions and with them their sockets.
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_.reset();
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::set_mode(Mode mode) {
    std::lock_guard lock(mu_);
    opts_.mode = mode;
}

void FakeService::set_token(std::string token) {
    std::lock_guard lock(mu_);
    opts_.token = std::move(token);
}

void FakeService::set_release(std::string version, std::string installer) {
    std::lock_guard lock(mu_);
    release_version_ = std::move(version);
    release_installer_ = std::move(installer);
}

// The reply is copied into the lambda, so every matching request gets the same reply, and later
// changes to the caller's object do not affect it.
void FakeService::on(std::string method, std::string path, Reply reply) {
    on(std::move(method), std::move(path), Handler([reply](const Request&) { return reply; }));
}

void FakeService::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    // Overrides are appended, and answer scans from the back, so a newer override for the same
    // route hides older ones.
    overrides_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeService::clear_overrides() {
    std::lock_guard lock(mu_);
    overrides_.clear();
}

void FakeService::record(const Request& req) {
    {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        if (opts_.log_requests) std::fprintf(stderr, "fake_service: %s %s\n", req.method.c_str(), req.target.c_str());
    }
    // Notifying after the lock is released lets woken waiters take mu_ at once.
    cv_.notify_all();
}

std::vector<Request> FakeService::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<Request> FakeService::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    // "*" matches any method, but the path must match exactly; here, unlike in overrides, a
    // trailing "*" gets no prefix meaning.
    for (const auto& r : requests_)
        if ((method == "*" || r.method == method) && r.path() == path) out.push_back(r);
    return out;
}

std::size_t FakeService::count(std::string_view method, std::string_view path) const {
    return requests(method, path).size();
}

void FakeService::clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

bool FakeService::wait_until(const std::function<bool(const std::vector<Request>&)>& pred,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The predicate is checked under the lock before any wait, so a condition that already holds
    // returns true at once, and spurious wakeups only recheck it.
    return cv_.wait_for(lock, timeout, [&] { return pred(requests_); });
}

bool FakeService::wait_for_count(std::string_view method, std::string_view path, std::size_t n,
                                 std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<Request>& all) {
            return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Request& r) {
                       return (method == "*" || r.method == method) && r.path() == path;
                   })) >= n;
        },
        timeout);
}

Reply FakeService::answer(const Request& req) {
    Handler handler;
    {
        std::lock_guard lock(mu_);
        std::string path = req.path();
        for (auto it = overrides_.rbegin(); it != overrides_.rend() && !handler; ++it) {
            bool method_ok = it->method == "*" || it->method == req.method;
            bool path_ok = !it->path.empty() && it->path.back() == '*'
                               ? path.compare(0, it->path.size() - 1, it->path, 0, it->path.size() - 1) == 0
                               : path == it->path;
            // The handler is copied under the lock and called outside it, so a handler may call
            // on() or requests() without deadlocking.
            if (method_ok && path_ok) handler = it->handler;
        }
    }
    try {
        // Exceptions from a handler or from builtin become a 500 that names the error.
        return handler ? handler(req) : builtin(req);
    } catch (const std::exception& e) {
        return Reply::text(500, std::string("fake service handler failed: ") + e.what());
    }
}

Reply FakeService::builtin(const Request& req) {
    // A snapshot taken under the lock keeps concurrent set_* calls from changing values partway
    // through a request.
    Options o;
    std::string version, installer;
    {
        std::lock_guard lock(mu_);
        o = opts_;
        version = release_version_;
        installer = release_installer_;
    }
    const std::string path = req.path();
    const bool portal = o.mode == Mode::portal;
    // An empty token authorizes no one, not even a request that sends "Bearer " alone.
    const bool authorized = !o.token.empty() && req.header("Authorization") == "Bearer " + o.token;
    // size_mb is the installer size in MiB: 1,048,576 bytes gives 1.0.
    const Json release = {{"version", version},
                          {"sha256", sha256_hex(installer)},
                          {"size_mb", static_cast<double>(installer.size()) / (1024.0 * 1024.0)}};
    // HEAD is accepted wherever GET is, and serialize then leaves out the body.
    auto method_is = [&](std::string_view m) { return req.method == m || (m == "GET" && req.method == "HEAD"); };
    auto binary = [](std::string bytes) {
        return Reply{200, {{"Content-Type", "application/octet-stream"}}, std::move(bytes)};
    };

    // /health answers in both modes: JSON in portal mode, plain text in node mode.
    if (path == "/health" && method_is("GET"))
        return portal ? json_reply(200, {{"status", "ok"}, {"nodes_online", 1}}) : Reply::text(200, "ok");

    // Node mode serves only the demo page, /version and the installer at /download/; every other
    // path gets 404.
    if (!portal) {
        if ((path == "/" || path == "/index.html") && method_is("GET")) return Reply::html(200, demo_page("fake node"));
        if (path == "/version" && method_is("GET")) return json_reply(200, {{"desktop", release}});
        if (path == "/download/Korvane-Setup.exe" && method_is("GET")) return binary(installer);
        return json_reply(404, {{"error", "not found"}});
    }

    if (path == "/api/me" && method_is("GET")) {
        if (!authorized) return json_reply(401, {{"error", "unauthorized"}});
        return json_reply(200, {{"user", {{"username", o.user}}}});
    }
    if (path == "/api/login" && method_is("POST")) {
        // Parsing with exceptions off turns invalid JSON into a discarded value, which is not an
        // object and so gets a 400.
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object()) return json_reply(400, {{"ok", false}, {"error", "bad request"}});
        // A missing field compares as ""; a field that is not a string makes value() throw, and
        // answer turns that into a 500.
        if (body.value("username", "") != o.user || body.value("password", "") != o.password)
            return json_reply(401, {{"ok", false}, {"error", "用户名或密码错误"}});
        return json_reply(200, {{"ok", true}, {"token", o.token}, {"user", {{"username", o.user}}}});
    }
    if (path == "/api/logout" && method_is("POST")) return json_reply(200, {{"ok", true}});
    // Any id between the prefix and "/end" matches, for example /api/session/42/end.
    if (path.starts_with("/api/session/") && path.ends_with("/end") && method_is("POST"))
        return json_reply(200, {{"ok", true}});
    if (path == "/app" && method_is("GET")) {
        // The login-required page is sent with status 401.
        if (!authorized) return Reply::html(401, app_page("login required"));
        return Reply::html(200, demo_page("fake portal"));
    }
    if (path == "/api/public/config" && method_is("GET")) {
        Json desktop = release;
        desktop["url"] = "";
        desktop["file"] = "Korvane-Setup.exe";
        return json_reply(200, {{"versions", {{"desktop", desktop}}}});
    }
    if (path == "/dl/Korvane-Setup.exe" && method_is("GET")) return binary(installer);
    return json_reply(404, {{"error", "not found"}});
}

}  // namespace krvn::fake
