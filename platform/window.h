#pragma once
// The window toolkit: top-level windows that each hold one web view, their closing / closed /
// loaded events, destroying from any thread, and the loop on the main thread that runs until no
// window is left. On this machine: GTK 3 with a WebKitGTK web view.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/webview.h"

namespace krvn::platform {

struct WindowOptions {
    std::string title;
    std::string url;
    int width = 1360, height = 900;
    int min_width = 900, min_height = 640;
    bool hidden = false;  // still loads and runs the page, at full timer rate
};

class Window {
public:
    virtual ~Window() = default;
    // Fired on the main thread: closing while the web view still lives, closed after it is gone,
    // loaded each time a page has finished loading.
    std::function<void()> on_closing;
    std::function<void()> on_closed;
    std::function<void()> on_loaded;

    // The window's browser control.
    virtual WebViewControl& webview() = 0;
};

// Initialises the toolkit on the calling (main) thread; false when no display can be opened.
bool init_toolkit();
// Creates and shows (or, hidden, realises off screen) a window on the main thread.
Window& create_window(const WindowOptions& options);
// Destroys every open window, one after the other. Callable from any thread; the work is carried
// to the main thread. Returns once it has been queued.
void destroy_all_windows();
// Runs the loop on the calling thread until no window is left.
void run_loop();
// Number of open windows (main thread).
int open_window_count();

// Where the toolkit reports what it cannot hand to a caller: a page that refused the shared
// buffer, a web process that died. Default: standard output.
void set_toolkit_log(std::function<void(std::string_view)> log);

}  // namespace krvn::platform
