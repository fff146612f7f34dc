#include "platform/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <list>

namespace krvn::platform {

namespace {

class GtkWebWindow final : public Window {
public:
    explicit GtkWebWindow(const WindowOptions& o) {
        // A window that is never mapped on screen gets its page timers throttled; an offscreen
        // window counts as visible to the engine, so a hidden window still runs the page at speed.
        window_ = o.hidden ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
        GdkGeometry min{};
        min.min_width = o.min_width;
        min.min_height = o.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
        if (o.hidden) gtk_widget_set_size_request(window_, o.width, o.height);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        gtk_widget_show_all(window_);
        webkit_web_view_load_uri(view_, o.url.c_str());
    }

    // Closing runs while the web view is alive; closed after it is gone.
    void destroy() {
        if (!window_) return;
        if (on_closing) on_closing();
        GtkWidget* w = window_;
        window_ = nullptr;
        gtk_widget_destroy(w);
        if (on_closed) on_closed();
    }

    bool alive() const { return window_ != nullptr; }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        if (event == WEBKIT_LOAD_FINISHED && w->on_loaded) w->on_loaded();
    }

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

std::list<std::unique_ptr<GtkWebWindow>>& open_windows() {
    static std::list<std::unique_ptr<GtkWebWindow>> windows;
    return windows;
}

void forget_closed_windows() {
    open_windows().remove_if([](const auto& w) { return !w->alive(); });
    if (open_windows().empty()) gtk_main_quit();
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

bool init_toolkit() {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // Ctrl+C or a kill from a terminal closes the window like a user would.
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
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

}  // namespace krvn::platform
