#include "platform/window.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <clocale>
#include <cstdlib>
#include <exception>
#include <list>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"

namespace krvn::embedded {
extern const std::string_view webview_shim_js;
}

namespace krvn::platform {

namespace {

// The script message channel the shim posts to, and the user message that carries the shared
// buffer to the web-process extension (platform/webext/webext.cpp knows both names).
constexpr const char* MESSAGE_CHANNEL = "krvnWebview";
constexpr const char* SHARED_BUFFER_MESSAGE = "krvn.sharedbuffer";
constexpr const char* WEBEXT_FILE = "libkrvn_webext.so";
constexpr int REMOTE_DEBUGGING_PORT_DEFAULT = 9222;

std::function<void(std::string_view)>& toolkit_log() {
    static std::function<void(std::string_view)> log = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    return log;
}

void report(const std::string& line) {
    if (toolkit_log()) toolkit_log()(line);
}

// ---- environment ---------------------------------------------------------------------------

// The browser environment: WebKit's default web context, created with the first window.
class GtkEnvironment final : public CoreWebView2Environment {
    // What the arguments switch on; taken over only while the environment is still to be made.
    struct Flags {
        bool mock_capture = false;
        int remote_debugging_port = 0;
    };

public:
    static GtkEnvironment& instance() {
        static GtkEnvironment env;
        return env;
    }

    std::vector<BrowserArgument> set_arguments(std::string_view text) {
        std::vector<BrowserArgument> out;
        Flags next = flags_;
        std::istringstream words{std::string(text)};
        for (std::string arg; words >> arg;) out.push_back(parse_argument(arg, next));
        if (context_) {
            for (auto& a : out) {
                a.applied = false;
                a.how = "浏览器环境已创建，参数来不及生效";
            }
            return out;
        }
        arguments_ = out;
        flags_ = next;
        return out;
    }

    std::string BrowserVersionString() const override {
        return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
               std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
    }

    std::unique_ptr<SharedBuffer> CreateSharedBuffer(std::size_t size) override {
        return MemfdSharedBuffer::create(size, "krvn-webview-shared");
    }

    WebKitWebContext* context() {
        if (context_) return context_;
        // The inspector server starts with the first web context and reads its address from the
        // environment only then.
        if (flags_.remote_debugging_port > 0) {
            std::string address = "127.0.0.1:" + std::to_string(flags_.remote_debugging_port);
            setenv("WEBKIT_INSPECTOR_HTTP_SERVER", address.c_str(), 1);
        }
        context_ = webkit_web_context_get_default();
        extension_dir_ = (executable_path().parent_path() / "webext").string();
        webkit_web_context_set_web_extensions_directory(context_, extension_dir_.c_str());
        return context_;
    }

    void configure(WebKitSettings* settings) const {
        // The page captures the camera and talks WebRTC to the GPU server.
        g_object_set(settings, "enable-media-stream", TRUE, "enable-webrtc", TRUE, "enable-developer-extras",
                     flags_.remote_debugging_port > 0, "enable-mock-capture-devices", flags_.mock_capture, nullptr);
    }

    // Without the extension the page gets no shared buffer at all; say so where it is asked for.
    void require_extension() const {
        std::error_code ec;
        std::filesystem::path so = std::filesystem::path(extension_dir_) / WEBEXT_FILE;
        if (!std::filesystem::exists(so, ec)) throw std::runtime_error("网页进程扩展缺失：" + so.string());
    }

private:
    BrowserArgument parse_argument(const std::string& arg, Flags& into) {
        const std::string name = arg.substr(0, arg.find('='));
        const std::string value = arg.find('=') == std::string::npos ? "" : arg.substr(arg.find('=') + 1);
        if (name == "--use-fake-device-for-media-stream") {
            into.mock_capture = true;
            return {arg, true, "WebKit 的模拟摄像头和麦克风（内置测试画面，帧率由引擎决定）"};
        }
        if (name == "--use-file-for-fake-video-capture")
            return {arg, false, "WebKit 不能用视频文件冒充摄像头，假摄像头仍是内置测试画面"};
        if (name == "--remote-debugging-port") {
            char* end = nullptr;
            long port = std::strtol(value.c_str(), &end, 10);
            if (value.empty()) port = REMOTE_DEBUGGING_PORT_DEFAULT;
            else if (*end || port <= 0 || port > 65535) return {arg, false, "端口无效"};
            into.remote_debugging_port = static_cast<int>(port);
            return {arg, true, "WebKit 检查器 http://127.0.0.1:" + std::to_string(port) + "/"};
        }
        return {arg, false, "WebKit 没有对应的开关"};
    }

    WebKitWebContext* context_ = nullptr;
    std::string extension_dir_;
    std::vector<BrowserArgument> arguments_;
    Flags flags_;
};

// ---- window ----------------------------------------------------------------------------------

CoreWebView2PermissionKind kind_of(WebKitPermissionRequest* request, bool audio) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        if (webkit_user_media_permission_is_for_display_device(media)) return CoreWebView2PermissionKind::UnknownPermission;
        return audio ? CoreWebView2PermissionKind::Microphone : CoreWebView2PermissionKind::Camera;
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return CoreWebView2PermissionKind::Geolocation;
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return CoreWebView2PermissionKind::Notifications;
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return CoreWebView2PermissionKind::ClipboardRead;
    return CoreWebView2PermissionKind::UnknownPermission;
}

// One engine request may stand for several WebView2 requests (camera and microphone together).
std::vector<CoreWebView2PermissionKind> kinds_of(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        if (webkit_user_media_permission_is_for_display_device(media)) return {CoreWebView2PermissionKind::UnknownPermission};
        std::vector<CoreWebView2PermissionKind> kinds;
        if (webkit_user_media_permission_is_for_video_device(media)) kinds.push_back(kind_of(request, false));
        if (webkit_user_media_permission_is_for_audio_device(media)) kinds.push_back(kind_of(request, true));
        if (kinds.empty()) kinds.push_back(CoreWebView2PermissionKind::UnknownPermission);
        return kinds;
    }
    return {kind_of(request, false)};
}

class GtkWebWindow final : public Window, public WebViewControl, public CoreWebView2 {
public:
    explicit GtkWebWindow(const WindowOptions& o) : url_(o.url) {
        // A window that is never mapped gets its page timers throttled, and the engine holds a
        // camera request until the page is on a display; an offscreen window cures the first but
        // not the second. A hidden window is therefore a real one, unmanaged (no taskbar entry, no
        // focus) and mapped far outside every screen: the page runs exactly as in a shown window.
        window_ = gtk_window_new(o.hidden ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
        if (o.hidden) gtk_window_move(GTK_WINDOW(window_), -(o.width + 20000), -(o.height + 20000));
        gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
        GdkGeometry min{};
        min.min_width = o.min_width;
        min.min_height = o.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
        if (o.hidden) gtk_widget_set_size_request(window_, o.width, o.height);

        // The environment first: any WebKit object starts the engine, which reads the
        // environment's settings (the inspector address) only then.
        auto& env = GtkEnvironment::instance();
        WebKitWebContext* context = env.context();
        manager_ = webkit_user_content_manager_new();
        WebKitUserScript* shim = webkit_user_script_new(
            std::string(embedded::webview_shim_js).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager_, shim);
        webkit_user_script_unref(shim);
        const std::string message_signal = std::string("script-message-received::").append(MESSAGE_CHANNEL);
        message_signal_ = g_signal_connect(manager_, message_signal.c_str(), G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler(manager_, MESSAGE_CHANNEL);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", manager_, nullptr));
        env.configure(webkit_web_view_get_settings(view_));
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        gtk_widget_show_all(window_);
        // Creation completes on the loop, as WebView2's does; the first page loads after the
        // initialization handlers have run, so a permission handler they add sees every request.
        init_source_ = g_idle_add(on_initialized, this);
    }

    // Windows are destroyed through destroy(); one still open when the process ends is left to it.
    ~GtkWebWindow() override = default;

    // Closing runs while the web view is alive; closed after it is gone.
    void destroy() {
        if (!window_) return;
        if (on_closing) guarded("closing", [&] { on_closing(); });
        if (init_source_) g_source_remove(init_source_);
        init_source_ = 0;
        // Nothing the engine still has queued may reach this object once it is going.
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handler_disconnect(manager_, message_signal_);
        webkit_user_content_manager_unregister_script_message_handler(manager_, MESSAGE_CHANNEL);
        GtkWidget* w = window_;
        window_ = nullptr;
        view_ = nullptr;
        initialised_ = false;
        gtk_widget_destroy(w);
        g_object_unref(manager_);
        manager_ = nullptr;
        if (on_closed) guarded("closed", [&] { on_closed(); });
    }

    bool alive() const { return window_ != nullptr; }

    // Window
    WebViewControl& webview() override { return *this; }

    // WebViewControl
    CoreWebView2* core() override { return initialised_ ? this : nullptr; }
    std::string Source() const override {
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        return uri ? uri : "";
    }
    Window& window() override { return *this; }

    // CoreWebView2
    CoreWebView2Environment& Environment() override { return GtkEnvironment::instance(); }
    void add_PermissionRequested(PermissionRequestedHandler handler) override {
        permission_handlers_.push_back(std::move(handler));
    }
    void PostSharedBufferToScript(SharedBuffer& buffer, CoreWebView2SharedBufferAccess access,
                                  std::string_view additional_data_json) override {
        if (!view_) throw std::runtime_error("网页视图已关闭");
        // The page's ArrayBuffer is writable; a read-only mapping would crash the page's process.
        if (access != CoreWebView2SharedBufferAccess::ReadWrite) throw std::invalid_argument("只支持读写访问的共享内存");
        if (buffer.fd() < 0 || !buffer.data()) throw std::invalid_argument("共享内存不可传递（没有描述符）");
        GtkEnvironment::instance().require_extension();
        GUnixFDList* fds = g_unix_fd_list_new();
        GError* error = nullptr;
        if (g_unix_fd_list_append(fds, buffer.fd(), &error) < 0) {
            std::string why = error ? error->message : "g_unix_fd_list_append";
            if (error) g_error_free(error);
            g_object_unref(fds);
            throw std::runtime_error(why);
        }
        GVariant* params = g_variant_new("(ts)", static_cast<guint64>(buffer.size()),
                                         std::string(additional_data_json).c_str());
        WebKitUserMessage* message = webkit_user_message_new_with_fd_list(SHARED_BUFFER_MESSAGE, params, fds);
        g_object_unref(fds);
        webkit_web_view_send_message_to_page(view_, message, nullptr, on_post_reply, nullptr);
    }

private:
    template <class F>
    static void guarded(const char* what, F&& f) {
        // A C callback must not let an exception through into the toolkit.
        try {
            f();
        } catch (const std::exception& e) {
            report(std::string("窗口：") + what + " 事件处理失败: " + e.what());
        } catch (...) {
            report(std::string("窗口：") + what + " 事件处理失败");
        }
    }

    static gboolean on_initialized(gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        w->init_source_ = 0;
        w->initialised_ = w->view_ != nullptr;
        auto handler = webview_handlers().initialization_completed;
        if (handler) guarded("initialization", [&] { handler(*w, {.IsSuccess = w->initialised_}); });
        if (w->view_) webkit_web_view_load_uri(w->view_, w->url_.c_str());
        return G_SOURCE_REMOVE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        if (event == WEBKIT_LOAD_STARTED) w->load_failed_ = false;
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto handler = webview_handlers().navigation_completed;
        if (handler) guarded("navigation", [&] { handler(*w, {.IsSuccess = !w->load_failed_}); });
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
        static_cast<GtkWebWindow*>(self)->load_failed_ = true;
        return FALSE;  // the engine shows its error page as usual
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The shim sends JSON text; anything posted to the channel directly is turned into JSON here.
        char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
        WebMessageReceivedEventArgs args{w->Source(), text ? text : "null"};
        g_free(text);
        auto handler = webview_handlers().web_message_received;
        if (handler) guarded("web message", [&] { handler(*w, args); });
    }

    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        bool all_allowed = true, any_denied = false;
        for (CoreWebView2PermissionKind kind : kinds_of(request)) {
            // The engine does not say which frame asks; the request is the current page's.
            PermissionRequestedEventArgs args{kind, w->Source(), CoreWebView2PermissionState::Default};
            for (auto& handler : w->permission_handlers_) guarded("permission", [&] { handler(args); });
            all_allowed = all_allowed && args.State == CoreWebView2PermissionState::Allow;
            any_denied = any_denied || args.State == CoreWebView2PermissionState::Deny;
        }
        if (any_denied) {
            webkit_permission_request_deny(request);
            return TRUE;
        }
        if (all_allowed) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
        return FALSE;  // the engine's own answer, which for these requests is no
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
        report(std::string("🔴 网页进程意外结束（") +
               (reason == WEBKIT_WEB_PROCESS_CRASHED ? "崩溃" : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "内存超限" : "被终止") +
               "）");
    }

    static void on_post_reply(GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
            // A page that went away (navigation, closing window) takes its message with it; the
            // next navigation posts the buffer again.
            if (g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE))
                report("🔴 帧桥：网页进程扩展没有接收共享内存（扩展未加载）");
            else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                report(std::string("帧桥：页面未收到共享内存: ") + error->message);
            g_error_free(error);
            return;
        }
        GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
            const char* why = g_variant_get_string(params, nullptr);
            if (why && *why) report(std::string("帧桥：页面未能接收共享内存: ") + why);
        }
        if (reply) g_object_unref(reply);
    }

    std::string url_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* manager_ = nullptr;
    gulong message_signal_ = 0;
    guint init_source_ = 0;
    bool initialised_ = false;
    bool load_failed_ = false;
    std::vector<PermissionRequestedHandler> permission_handlers_;
};

std::list<std::unique_ptr<GtkWebWindow>>& open_windows() {
    static std::list<std::unique_ptr<GtkWebWindow>> windows;
    return windows;
}

void forget_closed_windows() {
    open_windows().remove_if([](const auto& w) { return !w->alive(); });
    if (open_windows().empty() && gtk_main_level() > 0) gtk_main_quit();
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWebWindow*>(self)->destroy();
    // The window object may still be on the call stack of its own signal: forget it later.
    g_idle_add([](gpointer) -> gboolean { forget_closed_windows(); return G_SOURCE_REMOVE; }, nullptr);
    return TRUE;
}

gboolean destroy_all_on_main(gpointer) {
    for (auto& w : open_windows()) w->destroy();
    forget_closed_windows();
    return G_SOURCE_REMOVE;
}

gboolean on_signal(gpointer) {
    destroy_all_on_main(nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

std::string_view to_string(CoreWebView2PermissionKind kind) {
    switch (kind) {
        case CoreWebView2PermissionKind::UnknownPermission: return "UnknownPermission";
        case CoreWebView2PermissionKind::Microphone: return "Microphone";
        case CoreWebView2PermissionKind::Camera: return "Camera";
        case CoreWebView2PermissionKind::Geolocation: return "Geolocation";
        case CoreWebView2PermissionKind::Notifications: return "Notifications";
        case CoreWebView2PermissionKind::ClipboardRead: return "ClipboardRead";
    }
    return "UnknownPermission";
}

WebViewHandlers& webview_handlers() {
    static WebViewHandlers handlers{
        .initialization_completed = [](WebViewControl&, const InitializationCompletedEventArgs&) {},
        .navigation_completed =
            [](WebViewControl& control, const NavigationCompletedEventArgs&) {
                if (auto& loaded = control.window().on_loaded) loaded();
            },
        // The program acts on no page message of its own beyond what wraps this handler.
        .web_message_received = [](WebViewControl&, const WebMessageReceivedEventArgs&) {},
    };
    return handlers;
}

std::vector<BrowserArgument> set_additional_browser_arguments(std::string_view arguments) {
    return GtkEnvironment::instance().set_arguments(arguments);
}

// GTK takes the user's locale for everything; numbers in our log lines and replies keep a decimal
// point whatever the locale.
static bool init_gtk() {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    std::setlocale(LC_NUMERIC, "C");
    return true;
}

std::string renderer_name() {
    if (!init_gtk()) throw std::runtime_error("窗口工具包无法初始化（没有可用的显示）");
    return NATIVE_RENDERER;
}

bool init_toolkit() {
    if (!init_gtk()) return false;
    // Ctrl+C or a kill from a terminal closes the window like a user would.
    static bool signals_added = false;
    if (!signals_added) {
        g_unix_signal_add(SIGINT, on_signal, nullptr);
        g_unix_signal_add(SIGTERM, on_signal, nullptr);
        signals_added = true;
    }
    return true;
}

Window& create_window(const WindowOptions& options) {
    open_windows().push_back(std::make_unique<GtkWebWindow>(options));
    return *open_windows().back();
}

void destroy_all_windows() { g_idle_add(destroy_all_on_main, nullptr); }

void run_loop() {
    if (!open_windows().empty()) gtk_main();
}

int open_window_count() { return static_cast<int>(open_windows().size()); }

void set_toolkit_log(std::function<void(std::string_view)> log) { toolkit_log() = std::move(log); }

}  // namespace krvn::platform
