#include "desktop/app/main.h"

#include <cstdlib>
#include <iostream>

#include "desktop/app/backend.h"
#include "desktop/app/environment.h"
#include "desktop/app/failure.h"
#include "desktop/app/hooks.h"
#include "desktop/app/log.h"
#include "desktop/app/options.h"
#include "desktop/app/self_test.h"
#include "desktop/app/startup_log.h"
#include "desktop/app/test_bridge_shm.h"
#include "desktop/config/settings.h"
#include "desktop/vcam/diagnose.h"
#include "platform/window.h"

namespace krvn::app {

namespace {

struct Run {
    Options options;
    config::Settings cfg;
    Backend* backend = nullptr;
    SelfTest self_test;
    std::optional<platform::NamedMutex> instance;  // held until the process ends
};

void apply_overrides(Run& run) {
    if (run.options.server) run.cfg["server"] = config::strip_trailing_slashes(*run.options.server);
    if (run.options.auto_start) run.cfg["auto_start"] = true;
}

std::string local_address(const Options& o, unsigned short port) {
    std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    return "http://" + host + ":" + std::to_string(port) + "/";
}

void open_window(Run& run, const std::string& address) {
    if (!platform::init_toolkit()) throw std::runtime_error("无法打开窗口（没有可用的显示）");
    platform::set_toolkit_log(stdout_log());
    auto& window = platform::create_window({.title = "Korvane · 桌面版",
                                            .url = address,
                                            .width = 1360,
                                            .height = 900,
                                            .min_width = 900,
                                            .min_height = 640,
                                            .hidden = run.options.no_window});
    Backend* backend = run.backend;
    window.on_closing = [backend] { backend->before_close(); };
    window.on_closed = [backend] { backend->shutdown(); };
    window.on_loaded = [] { log("窗口已加载页面"); };
}

int run_main(int argc, char** argv) {
    // Never freed: the backend, which refers to the settings, and the single-instance lock must
    // last until the process ends, even when start-up ends early.
    Run& run = *new Run;
    run.options = parse_command_line(argc, argv);
    if (run.options.repair_vcam) return vcam::repair_only_mode();
    run.cfg = config::load();
    apply_overrides(run);
    if (!run.options.no_window) run.instance = single_instance();

    // Lives until the process ends: its threads are daemons and may outlast main's return.
    run.backend = new Backend(run.cfg);
    unsigned short port = run.backend->start(run.options.host, static_cast<unsigned short>(run.options.port));
    std::string address = local_address(run.options, port);
    log("本地服务已启动:", address);
    log("GPU 服务端:", run.cfg.value("server", ""));
    std::optional<std::string> renderer = log_environment();
    vcam::log_startup_diagnosis();
    attach_test_bridge_shm(run.backend->bridge);
    check_webview2_runtime();
    if (run.options.test_mode())
        set_test_flags(run.options.fake_video && !run.options.fake_video->empty() ? run.options.fake_video : std::nullopt);
    // A bridge already fed from elsewhere (test support) keeps its memory: no page gets a buffer.
    if (!run.backend->bridge.status().value("attached", false))
        install_webview_hooks(run.backend->bridge, address, stdout_log());

    open_window(run, address);
    if (run.options.no_window) log("打开窗口，渲染器 =", renderer.value_or("?"), "隐藏窗口");
    else log("打开窗口，渲染器 =", renderer.value_or("?"));
    if (run.options.secs > 0) run.self_test.start(*run.backend, run.options.secs);
    platform::run_loop();
    run.self_test.cancel();
    log("窗口已关闭");
    run.backend->shutdown();
    return run.options.secs > 0 ? self_test_exit_code(run.self_test.result()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // WebKit's JavaScript engine aborts in these VMs unless its gigacage is off. Set before any
    // thread starts, and inherited by the web processes.
    setenv("Malloc", "1", 0);
    std::optional<std::filesystem::path> log_path;
    try {
        log_path = setup_logging();
    } catch (const std::exception&) {
        return 1;  // no settings folder: no log and no dialog
    }
    try {
        return run_main(argc, argv);
    } catch (const ExitRequest& exit) {
        return exit.code;
    } catch (const std::exception& e) {
        std::cerr << "程序启动时出错了: " << failure_text(e) << std::endl;
        fatal(std::string("程序启动时出错了：\n") + e.what(), log_path);
        return 1;
    }
}

}  // namespace krvn::app
