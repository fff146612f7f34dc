#pragma once
// LocalServer: the per-process state that the local server's handlers share, and the handlers.
// Everything here runs on the backend event loop; members are touched only there, without locks.
// Blocking work goes to the worker pool through run_blocking().
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/config/settings.h"
#include "desktop/localsrv/http.h"

namespace krvn::vcam {
class VirtualCam;
}
namespace krvn::bridge {
class FrameBridge;
}

namespace krvn::localsrv {

// The shared context: the one virtual camera and the one frame bridge, owned by Backend.
struct Ctx {
    vcam::VirtualCam& vcam;
    bridge::FrameBridge& bridge;
};

inline constexpr const char* LOCAL_PREFIXES[] = {"/desktop/", "/__local"};

class RecordingFile;

// One recording being written: its temporary file, open for appending. The file is shared with
// the writes in flight on the worker pool and closes when the last of them lets go.
struct OpenRecording {
    std::shared_ptr<RecordingFile> fh;
    std::filesystem::path tmp;
    std::string ext;
};

// The desktop markers injected into every proxied HTML page, built once per process.
const std::string& INJECT();

class LocalServer {
public:
    LocalServer(config::Settings& cfg, Ctx ctx);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    config::Settings& cfg;
    Ctx ctx;
    std::string probe_error;
    std::string mode = "portal";
    std::optional<std::string> auth_user;
    std::optional<std::string> last_sid;
    std::function<void()> on_quit;
    Json update;
    Json update_result;  // null when no result was waiting
    std::map<std::string, OpenRecording> recordings;

    // Routes the request through the route table; everything without a route goes to h_proxy.
    asio::awaitable<Response> dispatch(Request& req);

    // {"Authorization": "Bearer <token>"} with a saved login token, else nothing.
    http::fields _auth_headers() const;

    // The settings' `server` without trailing "/", read at the moment of use.
    std::string server_base() const;

    // Runs `f` on the worker pool and resumes on the event loop with its result or exception.
    template <class F>
    asio::awaitable<std::invoke_result_t<F>> run_blocking(F f);

    // Loading page (GET /).
    asio::awaitable<Response> h_loading(Request& req);
    // Service probe and portal account.
    asio::awaitable<Response> h_probe(Request& req);
    asio::awaitable<Response> h_login(Request& req);
    asio::awaitable<Response> h_logout(Request& req);
    asio::awaitable<void> end_portal_session();
    // (reachable, body text or error text) of GET /health on `base`.
    asio::awaitable<std::pair<bool, std::string>> _try_health(std::string base);
    // (status, parsed body) of GET /api/me with the saved token; (0, {"error": text}) on failure.
    asio::awaitable<std::pair<unsigned, Json>> _portal_me();
    // Reverse proxy.
    asio::awaitable<Response> h_app(Request& req);
    asio::awaitable<Response> h_proxy(Request& req);
    asio::awaitable<Response> proxy(Request& req, std::optional<std::string> forced_path);
    // Local control API.
    asio::awaitable<Response> h_state(Request& req);
    asio::awaitable<Response> h_config(Request& req);
    asio::awaitable<Response> h_vcam_open(Request& req);
    asio::awaitable<Response> h_vcam_close(Request& req);
    asio::awaitable<Response> h_vcam_check(Request& req);
    asio::awaitable<Response> h_vcam_repair(Request& req);
    asio::awaitable<Response> h_bridge_status(Request& req);
    asio::awaitable<Response> h_vcam_dump(Request& req);
    asio::awaitable<Response> h_vcam_dump_status(Request& req);
    asio::awaitable<Response> h_vcam_dump_open(Request& req);
    // One-click update.
    asio::awaitable<Response> h_update_check(Request& req);
    asio::awaitable<Response> h_update_start(Request& req);
    asio::awaitable<Response> h_update_status(Request& req);
    // Recordings.
    asio::awaitable<Response> h_recording_start(Request& req);
    asio::awaitable<Response> h_recording_chunk(Request& req);
    asio::awaitable<Response> h_recording_stop(Request& req);
    asio::awaitable<Response> h_open_recordings(Request& req);
    void _cleanup_stale_recordings();

    static Json initial_update_state();
    static Json _read_update_result();

private:
    // Built here, before serve returns, so the markers describe the machine as found at start.
    const std::string& inject_ = INJECT();
    asio::thread_pool pool_{4};
};

template <class F>
asio::awaitable<std::invoke_result_t<F>> LocalServer::run_blocking(F f) {
    // A plain completion handler rather than a coroutine on the pool: the job and its result
    // then live in ordinary objects that are moved, never in a coroutine frame GCC 12 may
    // destroy twice.
    using R = std::invoke_result_t<F>;
    using Done = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                    void(std::exception_ptr, R)>;
    auto initiate = [this](auto handler, F job) {
        asio::post(pool_, [job = std::move(job), handler = std::move(handler)]() mutable {
            auto home = asio::get_associated_executor(handler);
            if constexpr (std::is_void_v<R>) {
                std::exception_ptr fault;
                try {
                    job();
                } catch (...) {
                    fault = std::current_exception();
                }
                asio::post(home, [h = std::move(handler), fault]() mutable { std::move(h)(fault); });
            } else {
                std::exception_ptr fault;
                std::optional<R> out;
                try {
                    out.emplace(job());
                } catch (...) {
                    fault = std::current_exception();
                }
                asio::post(home, [h = std::move(handler), fault, out = std::move(out)]() mutable {
                    std::move(h)(fault, out ? std::move(*out) : R{});
                });
            }
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, Done>(
        std::move(initiate), asio::use_awaitable, std::move(f));
}

}  // namespace krvn::localsrv
