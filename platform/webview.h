#pragma once
// The browser control inside each window, shaped after the WebView2 members the program uses:
// initialization completed (IsSuccess), PermissionRequested (PermissionKind, Uri, settable State),
// navigation completed with the control's Source, web messages as WebMessageAsJson,
// Environment.BrowserVersionString, CreateSharedBuffer / PostSharedBufferToScript, and the
// environment's additional browser arguments. On this machine a WebKitGTK web view stands behind
// it (platform/window.cpp, with the page side in platform/webext/ and pages/webview_shim.js).
//
// The toolkit handles the control's three events itself (webview_handlers()). A program that needs
// to act at one of those points wraps the toolkit's handler: it keeps the old one and calls it
// before or after its own work, and the wrapper then applies to every control the toolkit creates.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shared_buffer.h"

namespace krvn::platform {

class Window;

enum class CoreWebView2PermissionKind {
    UnknownPermission,
    Microphone,
    Camera,
    Geolocation,
    Notifications,
    ClipboardRead,
};
// The kind's name as WebView2 spells it: "Camera", "Microphone", ...
std::string_view to_string(CoreWebView2PermissionKind kind);

enum class CoreWebView2PermissionState { Default, Allow, Deny };

struct PermissionRequestedEventArgs {
    CoreWebView2PermissionKind PermissionKind = CoreWebView2PermissionKind::UnknownPermission;
    std::optional<std::string> Uri;                  // the requesting page's address
    CoreWebView2PermissionState State = CoreWebView2PermissionState::Default;  // Default leaves the engine's own answer
};

enum class CoreWebView2SharedBufferAccess { ReadOnly, ReadWrite };

class CoreWebView2Environment {
public:
    virtual ~CoreWebView2Environment() = default;
    virtual std::string BrowserVersionString() const = 0;
    // Zero-filled shared memory the page can be given; throws on failure.
    virtual std::unique_ptr<SharedBuffer> CreateSharedBuffer(std::size_t size) = 0;
};

// The control's core: its environment, permission requests, and handing shared memory to the page.
// It is the bridge's SharedBufferHost, so the bridge posts through it directly.
class CoreWebView2 : public SharedBufferHost {
public:
    using PermissionRequestedHandler = std::function<void(PermissionRequestedEventArgs&)>;

    virtual CoreWebView2Environment& Environment() = 0;
    // Adds a handler; every handler sees each request in turn and may change its State.
    virtual void add_PermissionRequested(PermissionRequestedHandler handler) = 0;
    // Hands `buffer` to the current page: window.chrome.webview gets a "sharedbufferreceived"
    // event whose getBuffer() is an ArrayBuffer over the same memory and whose additionalData is
    // `additional_data_json` parsed. Throws when the page cannot be reached at all; a page that
    // refuses the buffer later is reported through the toolkit's log.
    virtual void PostSharedBufferToScript(SharedBuffer& buffer, CoreWebView2SharedBufferAccess access,
                                          std::string_view additional_data_json) = 0;

    std::unique_ptr<SharedBuffer> create_shared_buffer(std::size_t size) override {
        return Environment().CreateSharedBuffer(size);
    }
    void post_shared_buffer_to_script(SharedBuffer& buffer, std::string_view additional_data_json) override {
        PostSharedBufferToScript(buffer, CoreWebView2SharedBufferAccess::ReadWrite, additional_data_json);
    }
};

// The browser control of one window.
class WebViewControl {
public:
    virtual ~WebViewControl() = default;
    // The control's CoreWebView2; null until initialization has completed successfully.
    virtual CoreWebView2* core() = 0;
    // The address of the current page; empty before the first navigation.
    virtual std::string Source() const = 0;
    virtual Window& window() = 0;
};

struct InitializationCompletedEventArgs {
    bool IsSuccess = false;
};

struct NavigationCompletedEventArgs {
    bool IsSuccess = false;
};

struct WebMessageReceivedEventArgs {
    std::string Source;  // the address of the page that sent it
    std::string json;
    // The message as JSON text, as the page's postMessage(value) gives JSON.stringify(value).
    std::string WebMessageAsJson() const { return json; }
};

struct WebViewHandlers {
    std::function<void(WebViewControl&, const InitializationCompletedEventArgs&)> initialization_completed;
    std::function<void(WebViewControl&, const NavigationCompletedEventArgs&)> navigation_completed;
    std::function<void(WebViewControl&, const WebMessageReceivedEventArgs&)> web_message_received;
};

// The toolkit's own handlers of the three control events, shared by every window it creates and
// read each time an event fires. Main thread only. The toolkit's navigation handler fires the
// window's `loaded` event; its other two have nothing to do.
WebViewHandlers& webview_handlers();

// What became of one additional browser argument on this engine.
struct BrowserArgument {
    std::string argument;
    bool applied = false;
    std::string how;  // what the engine does instead, or why it cannot
};

// Sets the environment's additional browser arguments (space-separated, Chromium's spelling).
// They take effect when the environment is created, with the first window; after that they are
// refused. Returns, per argument, what the engine makes of it.
std::vector<BrowserArgument> set_additional_browser_arguments(std::string_view arguments);

// The renderer's name; the toolkit initialises its browser layer on the way (throws when it
// cannot, e.g. without a display). Creates no browser environment, so browser arguments set later
// still apply.
std::string renderer_name();
// The renderer this toolkit is built on. There is no other engine it could fall back to.
inline constexpr const char* NATIVE_RENDERER = "webkitgtk";

}  // namespace krvn::platform
