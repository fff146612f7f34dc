#pragma once
// A scriptable stand-in for the remote service (a portal or a node) for tests and demos. It runs
// an HTTP/1.1 server on 127.0.0.1 on a thread of its own, answers the endpoints the client relies
// on, lets a test replace any answer (status, headers, body, delay, chunked, gzip, a connection
// cut mid-body) and records every request it receives so a test can assert what went upstream.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krvn::fake {

enum class Mode { portal, node };

struct Request {
    std::string method;
    std::string target;  // as received, query included
    std::vector<std::pair<std::string, std::string>> headers;  // in order received
    std::string body;

    std::string path() const;  // target without the query string
    // Header lookup without regard to case; the last value when sent more than once.
    bool has_header(std::string_view name) const;
    std::string header(std::string_view name) const;  // "" when absent
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
    std::string body;
    std::chrono::milliseconds delay{0};  // wait this long before sending anything
    bool chunked = false;                // Transfer-Encoding: chunked, body in several chunks
    bool gzip = false;                   // body compressed, Content-Encoding: gzip
    bool close_mid_body = false;         // send the head and half the body, then close

    static Reply json(int status, std::string_view json_text);
    static Reply html(int status, std::string body);
    static Reply text(int status, std::string body);
};

using Handler = std::function<Reply(const Request&)>;

struct Options {
    Mode mode = Mode::portal;
    std::string token = "fake-token";  // the Bearer token /api/me accepts and /api/login hands out
    std::string user = "alice";
    std::string password = "secret";
    std::uint16_t port = 0;            // 0: the system picks one
    bool log_requests = false;         // one line per request on standard error
};

class FakeService {
public:
    // Binds and starts serving before it returns; throws when the port cannot be bound.
    explicit FakeService(Options opts = {});
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:<port>"

    void set_mode(Mode mode);
    void set_token(std::string token);
    // Release described by /api/public/config and /version, and served at the installer
    // addresses ("/dl/Korvane-Setup.exe", "/download/Korvane-Setup.exe"); sha256 and size follow
    // from the bytes.
    void set_release(std::string version, std::string installer);

    // Replaces the answer to `method` (or "*" for any) on `path`. A path ending in "*" matches
    // every path with that prefix. The query string is not part of the match. The latest
    // override that matches wins; the built-in behaviour answers the rest.
    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Handler handler);
    void clear_overrides();

    // Every request received so far, oldest first (recorded before the answer is sent).
    std::vector<Request> requests() const;
    std::vector<Request> requests(std::string_view method, std::string_view path) const;
    std::size_t count(std::string_view method, std::string_view path) const;
    void clear_requests();
    // Waits until `pred` holds for the recorded requests; false when `timeout` passes first.
    bool wait_until(const std::function<bool(const std::vector<Request>&)>& pred,
                    std::chrono::milliseconds timeout) const;
    bool wait_for_count(std::string_view method, std::string_view path, std::size_t n,
                        std::chrono::milliseconds timeout) const;

    // Stops listening and drops open connections; called by the destructor.
    void stop();

private:
    struct Impl;
    friend struct Impl;
    Reply answer(const Request& req);
    Reply builtin(const Request& req);
    void record(const Request& req);

    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Options opts_;
    std::string release_version_;
    std::string release_installer_;
    struct Override {
        std::string method, path;
        Handler handler;
    };
    std::vector<Override> overrides_;
    std::vector<Request> requests_;
};

}  // namespace krvn::fake
