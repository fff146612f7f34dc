// The whole road in the real program: korvane's window (hidden or shown, under Xvfb) loads the
// loading page, moves on to the demo service's page through the proxy, the page opens the virtual
// camera, takes the shared frame buffer and writes frames, and the frames reach a fake camera
// device. Also the start-up refusals (second instance, web runtime missing or too old) and pages
// that misbehave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/korvane_process.h"
#include "tools/fake/fake_service.h"
#include "unit/vcam_fake_devices.h"

namespace krvn::test {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::size_t FRAME_BYTES = 1280 * 720 * 3;
const std::string WEBVIEW2_KEY = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::string demo_page(const std::string& mode, const std::string& away = "") {
    std::ifstream in(KRVN_SOURCE_DIR "/tools/fake/demo_page.html");
    std::stringstream text;
    text << in.rdbuf();
    std::string page = text.str();
    auto replace = [&](const std::string& from, const std::string& to) {
        for (auto at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size()))
            page.replace(at, from.size(), to);
    };
    replace("{{TITLE}}", "fake node");
    replace("data-demo=\"frames\"", "data-demo=\"" + mode + "\"");
    replace("data-away=\"\"", "data-away=\"" + away + "\"");
    return page;
}

// A node serving the demo page in the given mode, a fake camera device our virtual camera writes
// to, and a runtime folder of its own for the single-instance lock.
struct Road {
    explicit Road(const std::string& mode = "frames") : service(fake::Options{.mode = fake::Mode::node}) {
        device = video.add_file(0, "RO zidad");
        service.on("GET", "/", fake::Reply::html(200, demo_page(mode, service.url() + "/away")));
        service.on("GET", "/away", fake::Reply::html(200, demo_page(mode)));
    }

    std::map<std::string, std::string> env() const { return {{"XDG_RUNTIME_DIR", runtime.path().string()}}; }
    std::vector<std::string> args(std::vector<std::string> extra) const {
        extra.insert(extra.end(), {"--server", service.url()});
        return extra;
    }

    krvn::testing::FakeVideoRoot video;  // sets KRVN_DEV_ROOT / KRVN_SYSFS_ROOT, which korvane inherits
    std::filesystem::path device;
    TempDir appdata, runtime;
    fake::FakeService service;
};

// The self-test record from "自测结果: {...}"; null when the line is missing.
Json self_test_result(const std::string& out) {
    auto at = out.find("自测结果: ");
    if (at == std::string::npos) return nullptr;
    auto start = at + std::string("自测结果: ").size();
    return Json::parse(out.substr(start, out.find('\n', start) - start), nullptr, false);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string local_origin(const std::string& out) {
    std::smatch m;
    static const std::regex re("本地服务已启动: (http://[^\\s]+/)");
    return std::regex_search(out, m, re) ? m[1].str() : "";
}

TEST(WholeRoad, SelfTestStreamsTheDemoPageIntoTheCameraDevice) {
    Road road;
    KorvaneProcess korvane(road.appdata.path(), road.args({"--no-window", "--fake-cam", "--secs", "5"}), road.env());
    ASSERT_TRUE(korvane.wait_for_output("打开窗口，渲染器 = webkitgtk 隐藏窗口", 60s)) << korvane.output();
    // Test mode opens the engine's inspector on the debugging port while the window lives.
    ASSERT_TRUE(korvane.wait_for_output("帧桥：共享内存已投递给页面", 60s)) << korvane.output();
    HttpReply inspector = http("GET", 9333, "/");
    EXPECT_EQ(inspector.status, 200);

    ASSERT_EQ(korvane.wait_exit(90s), 0) << korvane.output();
    const std::string out = korvane.output();
    const std::string origin = local_origin(out);
    ASSERT_FALSE(origin.empty()) << out;

    Json result = self_test_result(out);
    ASSERT_TRUE(result.is_object()) << out;
    EXPECT_GT(result["frames"].get<int>(), 0) << result;
    EXPECT_GT(result["vcam_frames"].get<int>(), 0) << result;
    EXPECT_EQ(result["error"], "") << result;
    EXPECT_EQ(result["vcam_device"], "RO zidad") << result;
    EXPECT_EQ(result["size"], Json::array({640, 360})) << "the page's own frame size, as written";
    EXPECT_EQ(result["fmt"], "RGBA");

    // Every frame the camera took is in the device at the configured size.
    const auto bytes = std::filesystem::file_size(road.device);
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(bytes % FRAME_BYTES, 0u) << bytes;
    // The record is taken before the window closes; the camera takes frames until then.
    EXPECT_GE(bytes / FRAME_BYTES, result["vcam_frames"].get<std::size_t>());

    // The road the log tells: engine ready, the buffer posted to the loading page and again to the
    // service's page, the camera allowed for the local page, the window gone in order.
    EXPECT_THAT(out, HasSubstr("WebView2    : 126.0.0.0\n"));
    EXPECT_THAT(out, HasSubstr("渲染器      : webkitgtk\n"));
    EXPECT_THAT(out, Not(HasSubstr("🔴 回退到了非 Chromium 渲染器")));
    EXPECT_THAT(out, HasSubstr("自测开关: --use-fake-device-for-media-stream=fps=30\n"));
    EXPECT_THAT(out, HasSubstr(" 就绪，摄像头权限处理器已挂\n"));
    EXPECT_THAT(out, HasSubstr("帧桥：共享内存已投递给页面 " + origin + "（第 1 次）\n"));
    EXPECT_THAT(out, HasSubstr("帧桥：共享内存已投递给页面 " + origin + "app（第 2 次）\n"));
    EXPECT_THAT(out, HasSubstr("摄像头权限：已放行 Camera（" + origin + "app）\n"));
    EXPECT_THAT(out, HasSubstr("窗口已关闭\n"));
    EXPECT_LT(out.find("帧桥：读线程退出"), out.find("窗口已关闭")) << "the reader stops while the window closes";
}

// A page that never sends the notification still gets its frames taken by the reader's poll; one
// that sends other messages besides it changes nothing; one that writes broken headers gets every
// frame refused and the run fails with the reader's reason.
TEST(WholeRoad, PagesThatMisbehave) {
    struct Case {
        const char* mode;
        bool refused;  // every frame's header is one the reader must refuse
    } cases[] = {{"silent", false}, {"garbage", false}, {"broken", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Road road(c.mode);
        KorvaneProcess korvane(road.appdata.path(), road.args({"--no-window", "--secs", "6"}), road.env());
        ASSERT_EQ(korvane.wait_exit(90s), c.refused ? 2 : 0) << korvane.output();
        Json result = self_test_result(korvane.output());
        ASSERT_TRUE(result.is_object()) << korvane.output();
        if (!c.refused) {
            EXPECT_EQ(result["error"], "") << result;
            EXPECT_GT(result["frames"].get<int>(), 0) << result;
            EXPECT_EQ(result["dropped"], 0) << result;
        } else {
            EXPECT_EQ(result["frames"], 0) << result;
            EXPECT_GT(result["dropped"].get<int>(), 0) << result;
            const std::string error = result["error"];
            EXPECT_TRUE(error.starts_with("帧头非法：") || error.starts_with("不支持的像素格式 ")) << error;
        }
    }
}

// The page leaves for another site and comes back: the foreign page gets nothing, the returning
// page gets the same buffer again and writes on where the header left off.
TEST(WholeRoad, NavigationAwayAndBack) {
    Road road("away");
    KorvaneProcess korvane(road.appdata.path(), road.args({"--no-window", "--secs", "9"}), road.env());
    ASSERT_EQ(korvane.wait_exit(90s), 0) << korvane.output();
    const std::string out = korvane.output();
    const std::string origin = local_origin(out);
    EXPECT_EQ(count(out, "帧桥：共享内存已投递给页面 " + origin + "app（"), 2) << out;
    EXPECT_THAT(out, HasSubstr("（第 3 次）")) << out;
    EXPECT_THAT(out, Not(HasSubstr("帧桥：共享内存已投递给页面 " + road.service.url())));
    EXPECT_GE(road.service.count("GET", "/away"), 1u);
    Json result = self_test_result(out);
    ASSERT_TRUE(result.is_object()) << out;
    EXPECT_EQ(result["posted"], 3);
    EXPECT_GT(result["frames"].get<int>(), 0);
    EXPECT_EQ(result["torn"], 0);
}

// Closing while frames flow: the reader stops, the buffer goes, then the window, every time. The
// count is raised for the AddressSanitizer build (KRVN_CLOSE_REPEAT).
TEST(WholeRoad, ClosingWhileFramesFlow) {
    int repeat = 2;
    if (const char* r = std::getenv("KRVN_CLOSE_REPEAT")) repeat = std::max(1, std::atoi(r));
    Road road;
    for (int i = 0; i < repeat; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        KorvaneProcess korvane(road.appdata.path(), road.args({"--no-window"}), road.env());
        const int port = korvane.port();
        ASSERT_GT(port, 0) << korvane.output();
        ASSERT_TRUE(wait_until(
            [&] {
                auto s = Json::parse(http("GET", port, "/desktop/bridge/status").body, nullptr, false);
                return s.is_object() && s.value("frames", 0) > 3;
            },
            60s))
            << korvane.output();
        if (i == 0) {
            // Outside test mode the engine gets no test switches: no mock camera, no inspector.
            EXPECT_THAT(korvane.output(), Not(HasSubstr("自测开关")));
            EXPECT_THROW(http("GET", 9333, "/"), std::exception) << "something answers on the debugging port";
        }
        korvane.signal(SIGTERM);  // closes the window as a user does
        ASSERT_EQ(korvane.wait_exit(30s), 0) << korvane.output();
        const std::string out = korvane.output();
        EXPECT_THAT(out, HasSubstr("帧桥：读线程退出"));
        EXPECT_THAT(out, HasSubstr("窗口已关闭"));
        EXPECT_THAT(out, Not(HasSubstr("ERROR: AddressSanitizer"))) << out;
        EXPECT_THAT(out, Not(HasSubstr("runtime error:"))) << out;
    }
}

// Standard output of a shell command.
std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The window as the X server sees it: its title, its size, the minimum size the window manager
// is told; a hidden run's window (offscreen, so the page runs at full speed) lies wholly outside
// the screen.
TEST(WindowData, TitleSizeAndMinimumAndNoneWhenHidden) {
    Road road;
    const std::string find = "xwininfo -name 'Korvane · 桌面版' 2>&1";
    {
        KorvaneProcess hidden(road.appdata.path(), road.args({"--no-window"}), road.env());
        ASSERT_TRUE(hidden.wait_for_output("窗口已加载页面", 60s)) << hidden.output();
        const std::string info = shell(find);
        std::smatch at;
        if (std::regex_search(info, at, std::regex("Absolute upper-left X: +(-?[0-9]+)\\s+Absolute upper-left Y: +(-?[0-9]+)")))
            EXPECT_TRUE(std::stoi(at[1]) + 1360 <= 0 || std::stoi(at[2]) + 900 <= 0) << "a hidden window on screen:\n" << info;
        else
            EXPECT_THAT(info, HasSubstr("No window with name"));
        hidden.signal(SIGTERM);
        EXPECT_EQ(hidden.wait_exit(30s), 0) << hidden.output();
    }
    KorvaneProcess shown(road.appdata.path(), road.args({}), road.env());
    ASSERT_TRUE(shown.wait_for_output("窗口已加载页面", 60s)) << shown.output();
    const std::string info = shell(find);
    EXPECT_THAT(info, HasSubstr("Width: 1360\n"));
    EXPECT_THAT(info, HasSubstr("Height: 900\n"));
    std::smatch id;
    ASSERT_TRUE(std::regex_search(info, id, std::regex("Window id: (0x[0-9a-f]+)"))) << info;
    const std::string props = shell("xprop -id " + id[1].str() + " WM_NORMAL_HINTS _NET_WM_NAME");
    EXPECT_THAT(props, HasSubstr("program specified minimum size: 900 by 640"));
    EXPECT_THAT(props, HasSubstr("_NET_WM_NAME(UTF8_STRING) = \"Korvane · 桌面版\""));
    shown.signal(SIGTERM);
    EXPECT_EQ(shown.wait_exit(30s), 0) << shown.output();
}

// A second visible start while one runs: the information dialog and exit 0, the first untouched.
// Hidden starts skip the check and run side by side.
TEST(StartupChecks, SecondVisibleInstanceIsTurnedAway) {
    Road road;
    KorvaneProcess first(road.appdata.path(), road.args({}), road.env());
    const int port = first.port();
    ASSERT_GT(port, 0) << first.output();
    ASSERT_TRUE(first.wait_for_output("打开窗口，渲染器 = webkitgtk\n", 60s)) << first.output();

    TempDir appdata2;
    KorvaneProcess second(appdata2.path(), road.args({}), road.env());
    ASSERT_EQ(second.wait_exit(30s), 0) << second.output();
    EXPECT_THAT(second.output(),
                HasSubstr("[Korvane · 桌面版]\n程序已经在运行了。\n请在任务栏或系统托盘里找到已打开的窗口。\n"));
    EXPECT_THAT(second.output(), Not(HasSubstr("本地服务已启动")));

    TempDir appdata3;
    KorvaneProcess hidden(appdata3.path(), road.args({"--no-window"}), road.env());
    EXPECT_GT(hidden.port(), 0) << hidden.output();
    EXPECT_NE(hidden.port(), port);

    EXPECT_FALSE(first.wait_exit(0ms)) << "the first instance keeps running";
    EXPECT_EQ(http("GET", port, "/desktop/state").status, 200);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(30s), 0) << first.output();
    hidden.signal(SIGTERM);
    EXPECT_EQ(hidden.wait_exit(30s), 0) << hidden.output();
}

TEST(StartupChecks, WebRuntimeRegistration) {
    const std::string missing = "[Korvane · 缺少运行环境]\n这台电脑缺少「Microsoft Edge WebView2 运行时」";
    const std::string too_old = "[Korvane · 缺少运行环境]\n这台电脑的 Microsoft Edge WebView2 运行时太旧（125.0.2535.92，需要 126 以上）";
    struct Case {
        const char* what;
        Json registry;
        int exit_code;  // -1: starts and runs
        std::string shown;
    } cases[] = {
        {"nothing registered", Json::object(), 1, missing},
        {"only 0.0.0.0", {{"HKLM32\\" + WEBVIEW2_KEY, {{"pv", "0.0.0.0"}}}}, 1, missing},
        {"125", {{"HKLM64\\" + WEBVIEW2_KEY, {{"pv", "125.0.2535.92"}}}}, 1, too_old},
        {"0.0.0.0 machine-wide, a real one for the user",
         {{"HKLM32\\" + WEBVIEW2_KEY, {{"pv", "0.0.0.0"}}}, {"HKCU\\" + WEBVIEW2_KEY, {{"pv", "127.0.2651.74"}}}},
         -1,
         "WebView2    : 127.0.2651.74\n"},
        {"not numbers", {{"HKCU\\" + WEBVIEW2_KEY, {{"pv", "beta.x"}}}}, -1, "WebView2    : beta.x\n"},
    };
    Road road;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir appdata;
        const auto reg = appdata.path() / "registry.json";
        std::ofstream(reg) << c.registry.dump();
        auto env = road.env();
        env["KRVN_REGISTRY"] = reg.string();
        // Hidden: the runtime check runs all the same.
        KorvaneProcess korvane(appdata.path(), road.args({"--no-window"}), env);
        if (c.exit_code >= 0) {
            ASSERT_EQ(korvane.wait_exit(60s), c.exit_code) << korvane.output();
            EXPECT_THAT(korvane.output(), HasSubstr(c.shown));
            EXPECT_THAT(korvane.output(), HasSubstr("   https://"));
            EXPECT_THAT(korvane.output(), Not(HasSubstr("打开窗口")));
        } else {
            ASSERT_TRUE(korvane.wait_for_output("打开窗口，渲染器", 60s)) << korvane.output();
            EXPECT_THAT(korvane.output(), HasSubstr(c.shown));
            korvane.signal(SIGTERM);
            EXPECT_EQ(korvane.wait_exit(30s), 0) << korvane.output();
        }
    }
}

}  // namespace
}  // namespace krvn::test
