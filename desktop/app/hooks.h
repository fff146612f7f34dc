#pragma once
// The program's work at the browser control's three events, placed around the toolkit's own
// handlers: when the control is ready, a permission handler that lets the local pages use camera
// and microphone; after each navigation to a local page, the shared frame buffer posted to the page
// and the bridge reader started; for each web message, the frame notification picked out to wake
// the reader. In test mode the browser also gets a fake camera and a remote-debugging port.
#include <optional>
#include <string>

#include "desktop/app/log.h"
#include "desktop/bridge/frame_bridge.h"
#include "platform/webview.h"

namespace krvn::app {

// Test-mode browser arguments, without the debugging port.
inline constexpr const char* FAKE_DEVICE_ARG = "--use-fake-device-for-media-stream=fps=30";
inline constexpr int REMOTE_DEBUGGING_PORT = 9333;

// Installs the three hooks once, before any window exists; they apply to the control of every
// window the toolkit creates afterwards. `local_origin` is the local address, trailing "/"
// included. `bridge` must outlive every window.
void install_webview_hooks(bridge::FrameBridge& bridge, std::string local_origin, LogFn log);

// The permission handler the first hook subscribes: camera and microphone allowed for pages of
// `local_origin`, every other request left to the engine; one log line each.
platform::CoreWebView2::PermissionRequestedHandler permission_handler(std::string local_origin, LogFn log);

// True when `address` belongs to the local server: plain text prefix, nothing else.
bool is_local(std::string_view address, std::string_view local_origin);

// Test mode: the fake camera and the remote-debugging port, set before the first window. A
// relative `fake_video` is taken from the current folder.
void set_test_flags(const std::optional<std::string>& fake_video, LogFn log = stdout_log());

}  // namespace krvn::app
