// Start-up environment checks: the runtime's version from the registry stand-in, the version
// comparison, the runtime dialog's text, the renderer alarm and the single-instance lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/app/environment.h"
#include "desktop/app/options.h"
#include "platform/named_mutex.h"
#include "unit/vcam_fake_devices.h"

namespace krvn::app {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ScopedEnv {
public:
    // Remembers whether the variable was set before, so the destructor can restore it or remove it
    // again rather than leave the test's value behind.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The registry key path that every case looks up, under each hive prefix in the JSON file that
// stands in for the registry.
const std::string KEY = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The lookup goes through the hives in order and takes the first value that reads as a string and
// is neither empty nor 0.0.0.0. A missing file or key yields nullopt.
TEST(WebView2Version, FirstUsableRegistrationWins) {
    krvn::testing::TempDir dir;
    const auto file = dir.path() / "registry.json";
    ScopedEnv env("KRVN_REGISTRY", file.string());
    struct Case {
        const char* what;
        nlohmann::json registry;
        std::optional<std::string> expected;
    } cases[] = {
        {"nothing registered", nlohmann::json::object(), std::nullopt},
        {"32-bit view first",
         {{"HKLM32\\" + KEY, {{"pv", "126.0.1.1"}}}, {"HKLM64\\" + KEY, {{"pv", "127.0.0.0"}}}},
         "126.0.1.1"},
        {"0.0.0.0 counts as missing",
         {{"HKLM32\\" + KEY, {{"pv", "0.0.0.0"}}}, {"HKCU\\" + KEY, {{"pv", "128.0.2739.42"}}}},
         "128.0.2739.42"},
        {"empty counts as missing", {{"HKLM32\\" + KEY, {{"pv", ""}}}, {"HKLM64\\" + KEY, {{"pv", "126.0.0.0"}}}},
         "126.0.0.0"},
        {"a value that is no text is unreadable",
         {{"HKLM32\\" + KEY, {{"pv", 126}}}, {"HKCU\\" + KEY, {{"pv", "126.0.0.0"}}}},
         "126.0.0.0"},
        {"only 0.0.0.0", {{"HKLM32\\" + KEY, {{"pv", "0.0.0.0"}}}}, std::nullopt},
        {"key without pv", {{"HKLM64\\" + KEY, {{"name", "x"}}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same registry file, so no registration from an earlier case
        // remains.
        std::ofstream(file) << c.registry.dump();
        EXPECT_EQ(webview2_version(), c.expected);
    }
    std::filesystem::remove(file);
    EXPECT_EQ(webview2_version(), std::nullopt) << "no registry file at all";
}

// The first two dot-separated fields are compared with (126, 0). Text that does not parse as
// numbers is not flagged as too old. For example, "125.x" is false. "126" alone is shorter than
// (126, 0), so it compares below it and counts as too old.
TEST(WebView2Version, TooOldIsBelow126) {
    struct Case {
        const char* v;
        bool too_old;
    } cases[] = {
        {"125.0.2535.92", true}, {"126.0.0.0", false}, {"126.0.2592.68", false}, {"99.1", true},
        {"126", true},   // one field compares as the prefix of (126, 0)
        {"127", false},  {"abc.def", false}, {"125.x", false}, {"x.1.2.3", false}, {"", false},
        {"125.0.abc", true},  // only the first two fields are read
        {"99999999999999999999999.0", false}, {"-1.0", true}, {"126.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(webview2_too_old(c.v), c.too_old) << '"' << c.v << '"';
}

TEST(WebView2Version, DialogTextsNameTheProblemAndTheRemedy) {
    const std::string remedy =
        "解决办法（任选其一）：\n1. 重新下载一次安装包并安装——新版安装包会自动装好它；\n"
        "2. 或到微软官网下载「WebView2 常青版引导程序」（约 2MB）：\n   https://";
    // nullopt means no runtime was found, and that selects the missing-runtime text. A version
    // string instead selects the too-old text, which quotes the version.
    const std::string missing = runtime_dialog_text(std::nullopt);
    EXPECT_THAT(missing, StartsWith("这台电脑缺少「Microsoft Edge WebView2 运行时」，界面无法显示（会是一片空白）。\n\n" + remedy));
    EXPECT_THAT(missing, EndsWith("\n\n装好后重新打开本程序即可。"));
    const std::string old = runtime_dialog_text("125.0.2535.92");
    EXPECT_THAT(old, StartsWith("这台电脑的 Microsoft Edge WebView2 运行时太旧（125.0.2535.92，需要 126 以上），"
                                "摄像头画面无法输出到虚拟摄像头。\n\n" + remedy));
}

// Only the names shown count as current engines. Case is ignored, so "EdgeChromium" passes too,
// and an empty name is treated as a legacy engine.
TEST(Renderer, OnlyALegacyEngineRaisesTheAlarm) {
    EXPECT_FALSE(is_fallback_renderer("edgechromium"));
    EXPECT_FALSE(is_fallback_renderer("EdgeChromium"));
    EXPECT_FALSE(is_fallback_renderer("webkitgtk"));
    EXPECT_TRUE(is_fallback_renderer("mshtml"));
    EXPECT_TRUE(is_fallback_renderer(""));
}

TEST(SingleInstance, TheNameIsHeldUntilItsHolderLetsGo) {
    krvn::testing::TempDir runtime;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    // The lock file for the mutex name is placed directly in XDG_RUNTIME_DIR, which the test
    // points at a fresh temporary directory.
    EXPECT_EQ(platform::NamedMutex::lock_file(MUTEX_NAME), runtime.path() / "Global_KorvaneDesktop.lock");
    {
        // The first holder lives until the end of this block. The check after the block shows that
        // its release frees the name.
        auto first = single_instance();
        ASSERT_TRUE(first && first->held());
        // A second holder of the same name: the dialog (printed, as dialogs are in tests) and exit 0.
        ScopedEnv quiet("KRVN_NO_DIALOGS", "1");
        ::testing::internal::CaptureStdout();
        try {
            // A second call while the name is held must throw ExitRequest with code 0 rather than
            // return.
            single_instance();
            ADD_FAILURE() << "a second instance went on";
        } catch (const ExitRequest& exit) {
            EXPECT_EQ(exit.code, 0);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "[Korvane · 桌面版]\n程序已经在运行了。\n请在任务栏或系统托盘里找到已打开的窗口。\n");
        EXPECT_EQ(platform::NamedMutex(MUTEX_NAME).last_error(), platform::ERROR_ALREADY_EXISTS);
    }
    EXPECT_TRUE(platform::NamedMutex(MUTEX_NAME).held()) << "released with its holder";
}

TEST(SingleInstance, AnUnusableLockFileLetsStartUpGoOn) {
    krvn::testing::TempDir runtime;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    // A link planted where the lock file goes is not followed.
    std::filesystem::create_symlink(runtime.path() / "elsewhere", platform::NamedMutex::lock_file(MUTEX_NAME));
    platform::NamedMutex m(MUTEX_NAME);
    EXPECT_FALSE(m.held());
    EXPECT_NE(m.last_error(), platform::ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(std::filesystem::exists(runtime.path() / "elsewhere"));
    // Even without the lock, start-up continues: single_instance does not throw.
    EXPECT_NO_THROW(single_instance());
}

}  // namespace
}  // namespace krvn::app
