/*
 * Start-up checks for the desktop app: a named mutex that keeps a second instance from starting, a
 * registry lookup of the WebView2 runtime version compared against MIN_WEBVIEW2, and log lines
 * naming the runtime and the renderer. A refused start shows a dialog and then throws ExitRequest,
 * 0 for a second instance and 1 for a missing or old runtime, so the caller decides how to exit.
 * Version fields are read by a local whole-number parser that gives nothing on any non-digit.
 */
#include "desktop/app/environment.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "desktop/app/failure.h"
#include "desktop/app/log.h"
#include "desktop/app/options.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/webview.h"

namespace krvn::app {

namespace {

constexpr const char* ALREADY_RUNNING = "程序已经在运行了。\n请在任务栏或系统托盘里找到已打开的窗口。";

// A whole number as Python's int() reads one: surrounding blanks, an optional sign, digits.
// Values beyond the range saturate, which keeps their order against 126.
std::optional<long long> whole_number(std::string_view s) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Once v passes (max - 9) / 10 it becomes the maximum and stays there, because the maximum
        // lies above that threshold. " -12 " reads as -12, while "+", "" and "1a" give nothing.
        v = v > (std::numeric_limits<long long>::max() - 9) / 10 ? std::numeric_limits<long long>::max()
                                                                  : v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

}  // namespace

std::optional<platform::NamedMutex> single_instance() {
    platform::NamedMutex mutex(MUTEX_NAME);
    // The error is read right after the mutex is created, and only ALREADY_EXISTS stops start-up.
    if (mutex.last_error() == ERROR_ALREADY_EXISTS) {
        platform::message_box("Korvane · 桌面版", ALREADY_RUNNING, platform::MB_ICONINFORMATION);
        throw ExitRequest{0};
    }
    return mutex;
}

std::optional<std::string> webview2_version() {
    using platform::RegistryView;
    for (RegistryView view : {RegistryView::HKLM32, RegistryView::HKLM64, RegistryView::HKCU}) {
        auto pv = platform::registry_read_text(view, WEBVIEW2_CLIENT_KEY, "pv");
        if (pv && !pv->empty() && *pv != "0.0.0.0") return pv;
    }
    return std::nullopt;
}

bool webview2_too_old(std::string_view v) {
    // The first two fields; a text with one field compares as the pair's prefix ("126" is below
    // (126, 0)).
    std::vector<long long> fields;
    // At most two fields are read, so "125.0.2535.92" becomes (125, 0) and is too old, while
    // "130.1.x" becomes (130, 1) and the rest is never parsed.
    for (int i = 0; i < 2; ++i) {
        const auto dot = v.find('.');
        auto n = whole_number(v.substr(0, dot));
        if (!n) return false;
        fields.push_back(*n);
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    const std::vector<long long> min = {MIN_WEBVIEW2.first, MIN_WEBVIEW2.second};
    return std::lexicographical_compare(fields.begin(), fields.end(), min.begin(), min.end());
}

std::string runtime_dialog_text(const std::optional<std::string>& version) {
    // The opening paragraph differs for a missing runtime and an old one; the steps and the
    // download link that follow are the same for both.
    std::string text =
        version ? "这台电脑的 Microsoft Edge WebView2 运行时太旧（" + *version + "，需要 " +
                      std::to_string(MIN_WEBVIEW2.first) + " 以上），摄像头画面无法输出到虚拟摄像头。\n\n"
                : std::string("这台电脑缺少「Microsoft Edge WebView2 运行时」，界面无法显示（会是一片空白）。\n\n");
    text += "解决办法（任选其一）：\n";
    text += "1. 重新下载一次安装包并安装——新版安装包会自动装好它；\n";
    text += "2. 或到微软官网下载「WebView2 常青版引导程序」（约 2MB）：\n";
    text.append("   ").append(WEBVIEW2_DOWNLOAD_URL).append("\n\n");
    text += "装好后重新打开本程序即可。";
    return text;
}

void check_webview2_runtime() {
    auto version = webview2_version();
    if (version && !webview2_too_old(*version)) return;
    platform::message_box("Korvane · 缺少运行环境", runtime_dialog_text(version), platform::MB_ICONWARNING);
    throw ExitRequest{1};
}

bool is_fallback_renderer(std::string_view name) {
    std::string lower(name);
    // Lowercasing makes the "chromium" search case-insensitive; the equality test can only match
    // when NATIVE_RENDERER is itself written in lower case.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // WebView2's renderer carries "chromium" in its name. This machine's toolkit has exactly one
    // engine, WebKitGTK, a current engine with nothing older to fall back to; it reports its own
    // name, which is no fall-back and must not raise the alarm.
    return lower.find("chromium") == std::string::npos && lower != platform::NATIVE_RENDERER;
}

std::optional<std::string> log_environment() {
    log("frozen      :", platform::is_packaged_build() ? "True" : "False");
    auto version = webview2_version();
    log("WebView2    :", version ? *version : std::string("❌ 未安装（界面很可能白屏）"));
    try {
        // Probing the renderer may throw; the failure is logged with its kind, and the function
        // returns nothing rather than passing the exception on. An empty name is logged as "?" but
        // returned as it is.
        std::string name = platform::renderer_name();
        log("渲染器      :", name.empty() ? std::string("?") : name);
        if (is_fallback_renderer(name)) log("🔴 回退到了非 Chromium 渲染器 —— 现代网页在它上面会白屏");
        return name;
    } catch (const std::exception& e) {
        log("渲染器探测失败:", failure_kind(e), e.what());
        return std::nullopt;
    }
}

}  // namespace krvn::app
