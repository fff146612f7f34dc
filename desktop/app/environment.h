#pragma once
// Checks at start: one visible instance at a time, the web runtime present and new enough, and
// the log lines that say which runtime and renderer this start found.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/named_mutex.h"

namespace krvn::app {

inline constexpr const char* MUTEX_NAME = "Global\\KorvaneDesktop";
inline constexpr int ERROR_ALREADY_EXISTS = platform::ERROR_ALREADY_EXISTS;
inline constexpr const char* WEBVIEW2_CLIENT_KEY =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::pair<long long, long long> MIN_WEBVIEW2{126, 0};
inline constexpr const char* WEBVIEW2_DOWNLOAD_URL = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The mutex, held for as long as the caller keeps it. When another instance holds it: the
// information dialog, then ExitRequest{0}. A mutex that cannot be created lets start-up go on.
std::optional<platform::NamedMutex> single_instance();

// The runtime's version from its registration (32-bit machine view, 64-bit machine view, user),
// the first that is neither empty nor "0.0.0.0"; nothing when none is.
std::optional<std::string> webview2_version();

// True when `v` is below MIN_WEBVIEW2. A version whose first fields are not whole numbers is not.
bool webview2_too_old(std::string_view v);

// The runtime dialog's text for a missing runtime (nothing) or one that is too old.
std::string runtime_dialog_text(const std::optional<std::string>& version);

// Reads the version again; when it is missing or too old: the dialog, then ExitRequest{1}.
void check_webview2_runtime();

// True when the renderer is one on which the page shows nothing (a legacy engine).
bool is_fallback_renderer(std::string_view name);

// Logs the packaged flag, the runtime version and the renderer; returns the renderer's name, or
// nothing when it cannot be found out.
std::optional<std::string> log_environment();

}  // namespace krvn::app
