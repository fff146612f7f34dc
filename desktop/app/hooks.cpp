/*
 * Wraps whatever handlers the toolkit's global handler table holds, so each event runs both the
 * toolkit's work and the program's. One shared HookContext carries the bridge, the local origin
 * and the log into all three wrappers, and it lives on in the lambdas after this call returns.
 * Failures inside a hook are caught, stored as the bridge's error and logged, so none is thrown
 * into the toolkit.
 */
#include "desktop/app/hooks.h"

#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "desktop/app/failure.h"
#include "desktop/bridge/layout.h"

namespace krvn::app {

namespace {

using platform::CoreWebView2PermissionKind;

// `bridge` is a reference, so the bridge must stay alive as long as any window can fire an event.
struct HookContext {
    bridge::FrameBridge& bridge;
    std::string origin;
    LogFn log;

    // An empty LogFn silences the hooks.
    void line(const std::string& text) const {
        if (log) log(text);
    }
};

// Hook 1: the toolkit's handler first, then the permission handler on the ready control.
void on_initialization_completed(const HookContext& ctx, platform::WebViewControl& control,
                                 const platform::InitializationCompletedEventArgs& args) {
    // A failed initialization leaves the control without the permission handler and records no
    // bridge error.
    if (!args.IsSuccess) return;
    try {
        platform::CoreWebView2* core = control.core();
        if (!core) throw std::logic_error("控件没有 CoreWebView2");
        core->add_PermissionRequested(permission_handler(ctx.origin, ctx.log));
        ctx.line("WebView2 " + core->Environment().BrowserVersionString() + " 就绪，摄像头权限处理器已挂");
    } catch (const std::exception& e) {
        std::string text = "WebView2 就绪钩子失败：" + failure_text(e);
        ctx.bridge.set_error(text);
        ctx.line("🔴 " + text + "（摄像头将无法打开）");
    }
}

// Hook 2: the toolkit's handler first, then the buffer for a local page. A reload or a login
// redirect gives the page a new script context without the buffer, so every navigation posts.
void on_navigation_completed(const HookContext& ctx, platform::WebViewControl& control) {
    try {
        const std::string source = control.Source();
        // Pages outside the local origin, a remote login page for example, never receive the
        // buffer.
        if (!is_local(source, ctx.origin)) return;
        platform::CoreWebView2* core = control.core();
        if (!core) throw std::logic_error("控件没有 CoreWebView2");
        // post() attaches the buffer on its first call and reuses it afterwards, posting it again
        // each time; start() does nothing while a reader is already running.
        if (!ctx.bridge.post(*core)) return;  // the bridge has stored and logged why
        ctx.bridge.start();
        ctx.line("帧桥：共享内存已投递给页面 " + source + "（第 " + std::to_string(ctx.bridge.posted()) + " 次）");
    } catch (const std::exception& e) {
        std::string text = "帧桥投递失败：" + failure_text(e);
        ctx.bridge.set_error(text);
        ctx.line("🔴 " + text);
    }
}

// Hook 3, before the toolkit's handler: the frame notification only wakes the reader.
bool is_frame_notification(const platform::WebMessageReceivedEventArgs& args) {
    try {
        // Exact text comparison: any other message, even equal JSON spelled differently, goes on
        // to the toolkit.
        return args.WebMessageAsJson() == bridge::FRAME_NOTIFICATION_JSON;
    } catch (...) {
        return false;  // a message that cannot be read is the toolkit's
    }
}

}  // namespace

bool is_local(std::string_view address, std::string_view local_origin) {
    // An empty origin would make every address local.
    return !local_origin.empty() && address.starts_with(local_origin);
}

platform::CoreWebView2::PermissionRequestedHandler permission_handler(std::string local_origin, LogFn log) {
    return [origin = std::move(local_origin), log = std::move(log)](platform::PermissionRequestedEventArgs& args) {
        // A request without a URI is judged against "", which never starts with a non-empty
        // origin, so it is not allowed.
        const std::string uri = args.Uri.value_or("");
        const CoreWebView2PermissionKind kind = args.PermissionKind;
        const std::string name(platform::to_string(kind));
        // Only allowed requests have their state set; every other request keeps the engine's
        // default decision.
        if (is_local(uri, origin) && (kind == CoreWebView2PermissionKind::Camera || kind == CoreWebView2PermissionKind::Microphone)) {
            args.State = platform::CoreWebView2PermissionState::Allow;
            if (log) log("摄像头权限：已放行 " + name + "（" + uri + "）");
        } else if (log) {
            log("权限请求未放行（非本地页面或非摄像头）：" + name + " " + uri);
        }
    };
}

void install_webview_hooks(bridge::FrameBridge& bridge, std::string local_origin, LogFn log) {
    auto ctx = std::make_shared<const HookContext>(HookContext{bridge, std::move(local_origin), std::move(log)});
    auto& handlers = platform::webview_handlers();

    // Each wrapper captures the handler present at install time, so a second install would wrap
    // the first and run every hook twice.
    handlers.initialization_completed = [ctx, toolkit = handlers.initialization_completed](
                                            platform::WebViewControl& control,
                                            const platform::InitializationCompletedEventArgs& args) {
        if (toolkit) toolkit(control, args);
        on_initialization_completed(*ctx, control, args);
    };
    handlers.navigation_completed = [ctx, toolkit = handlers.navigation_completed](
                                        platform::WebViewControl& control,
                                        const platform::NavigationCompletedEventArgs& args) {
        if (toolkit) toolkit(control, args);
        on_navigation_completed(*ctx, control);
    };
    handlers.web_message_received = [ctx, toolkit = handlers.web_message_received](
                                        platform::WebViewControl& control,
                                        const platform::WebMessageReceivedEventArgs& args) {
        if (is_frame_notification(args)) {
            ctx->bridge.notify();
            return;
        }
        if (toolkit) toolkit(control, args);
    };
}

void set_test_flags(const std::optional<std::string>& fake_video, LogFn log) {
    // With fake_video "clip.y4m" and current folder /tmp, this adds
    // "--use-file-for-fake-video-capture=/tmp/clip.y4m" after the fake-device argument.
    std::vector<std::string> args = {FAKE_DEVICE_ARG};
    if (fake_video) {
        std::filesystem::path file = std::filesystem::absolute(*fake_video).lexically_normal();
        args.push_back("--use-file-for-fake-video-capture=" + file.string());
    }
    std::string list;
    for (const auto& a : args) list += (list.empty() ? "" : " ") + a;
    // The debugging port goes first and is left out of the logged list.
    const std::string browser_args = "--remote-debugging-port=" + std::to_string(REMOTE_DEBUGGING_PORT) + " " + list;
    const auto outcome = platform::set_additional_browser_arguments(browser_args);
    // Without a log sink the arguments are still set; only the report is skipped.
    if (!log) return;
    log("自测开关: " + list);
    // The engine is not Chromium: say what each argument became, so a missing fake video is no
    // mystery.
    for (const auto& a : outcome)
        log(std::string(a.applied ? "自测开关生效: " : "🔴 自测开关未生效: ") + a.argument + " —— " + a.how);
}

}  // namespace krvn::app
