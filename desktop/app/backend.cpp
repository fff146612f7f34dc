#include "desktop/app/backend.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <future>
#include <stdexcept>

#include "desktop/app/failure.h"
#include "desktop/app/log.h"
#include "platform/window.h"

namespace krvn::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr auto SERVE_LIMIT = 20s;
constexpr auto SESSION_END_LIMIT = 8s;
constexpr auto CLEANUP_LIMIT = 6s;

// Runs `f` on the loop and waits for it at most `limit`; a failure or the timeout is ignored.
template <class F>
void run_on_loop_and_wait(asio::io_context& loop, F f, std::chrono::seconds limit) {
    try {
        auto done = asio::co_spawn(loop, std::move(f), asio::use_future);
        done.wait_for(limit);
    } catch (const std::exception&) {
    }
}

int parse_whole_number(const std::string& text) {
    std::size_t used = 0;
    long long v = std::stoll(text, &used, 10);
    while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
    if (used != text.size() || v < INT32_MIN || v > INT32_MAX) throw std::invalid_argument("not a whole number");
    return static_cast<int>(v);
}
}  // namespace

int read_vcam_fps(const config::Settings& cfg) {
    auto it = cfg.find("vcam_fps");
    if (it == cfg.end()) return 30;
    // Outside the int range a rate cannot be meant; refused rather than wrapped or undefined.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT32_MAX) return it->get<int>();
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        const auto v = it->get<std::int64_t>();
        if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int>(v);
    }
    if (it->is_number_float()) {
        const double v = std::trunc(it->get<double>());
        if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int>(v);
    }
    if (it->is_string()) {
        try {
            return parse_whole_number(it->get<std::string>());
        } catch (const std::exception&) {
        }
    }
    throw std::invalid_argument("vcam_fps must be a whole number: " + it->dump());
}

Backend::Backend(config::Settings& cfg_)
    : cfg(cfg_),
      vcam(config::vcam_size(cfg_).first, config::vcam_size(cfg_).second, read_vcam_fps(cfg_)),
      bridge(&vcam),
      ctx{vcam, bridge},
      work_(loop.get_executor()) {}

Backend::~Backend() {
    if (_thread.joinable()) _thread.detach();
}

unsigned short Backend::start(const std::string& host, unsigned short port_) {
    // The page's markers describe the machine as found at start; built here, before serve, so
    // their host-name lookup neither runs on the event loop nor counts against serve's limit.
    localsrv::INJECT();
    _thread = std::thread([this] { loop.run(); });
    auto served = asio::co_spawn(loop, localsrv::serve(cfg, ctx, host, port_, [this] { request_quit(); }),
                                 asio::use_future);
    // A timeout carries an empty text: the start-up dialog then shows an empty line.
    if (served.wait_for(SERVE_LIMIT) != std::future_status::ready) throw std::runtime_error("");
    auto result = served.get();
    runner = result.runner;
    port = result.port;
    srv = result.srv;
    return port;
}

void Backend::request_quit() {
    try {
        platform::destroy_all_windows();
    } catch (const std::exception& e) {
        log("一键更新：关闭窗口失败:", failure_text(e));
    }
}

void Backend::before_close() {
    try {
        bridge.stop();
    } catch (const std::exception& e) {
        log("帧桥停止失败:", failure_text(e));
    }
}

void Backend::shutdown() {
    std::lock_guard lock(shutdown_mutex_);
    if (_closed.exchange(true)) return;
    before_close();
    try {
        vcam.close();
    } catch (...) {
    }
    if (srv) {
        auto server = srv;
        run_on_loop_and_wait(loop, [server]() -> asio::awaitable<void> { co_await server->end_portal_session(); },
                             SESSION_END_LIMIT);
    }
    if (runner) {
        auto handle = runner;
        run_on_loop_and_wait(loop, [handle]() -> asio::awaitable<void> { handle->cleanup(); co_return; },
                             CLEANUP_LIMIT);
    }
    work_.reset();
    loop.stop();
}

}  // namespace krvn::app
