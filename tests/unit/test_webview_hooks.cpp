// The three hooks around the toolkit's handlers, the permission handler and the test-mode flags,
// driven through a control that records what the hooks do to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/app/hooks.h"
#include "desktop/bridge/frame_bridge.h"
#include "platform/shared_buffer.h"
#include "platform/webview.h"
#include "platform/window.h"

namespace krvn::app {
namespace {

using platform::CoreWebView2PermissionKind;
using platform::CoreWebView2PermissionState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Permission checks and navigation checks compare URIs against this exact text, trailing slash
// included, so the test cases and the expected log lines reuse it.
const std::string ORIGIN = "http://127.0.0.1:8790/";

// Gives the version string that appears in the ready log line, and real shared memory from
// MemfdSharedBuffer, so each posted buffer has a data pointer the tests can compare.
class FakeEnvironment : public platform::CoreWebView2Environment {
public:
    std::string BrowserVersionString() const override { return "9.8.7"; }
    std::unique_ptr<platform::SharedBuffer> CreateSharedBuffer(std::size_t size) override {
        // With refuse_create set, allocation throws instead of returning a buffer.
        if (refuse_create) throw std::runtime_error("no memory");
        return platform::MemfdSharedBuffer::create(size);
    }
    bool refuse_create = false;
};

// One object acts as window, control and core at once, so each accessor returns this same object
// and every effect of the hooks lands in its public members.
class FakeControl : public platform::Window, public platform::WebViewControl, public platform::CoreWebView2 {
public:
    platform::WebViewControl& webview() override { return *this; }
    // With ready cleared the core is absent; the hooks then fail with a logic_error, which the
    // tests look for in the bridge's error text.
    platform::CoreWebView2* core() override { return ready ? this : nullptr; }
    std::string Source() const override { return source; }
    platform::Window& window() override { return *this; }
    platform::CoreWebView2Environment& Environment() override { return env; }
    void add_PermissionRequested(PermissionRequestedHandler h) override { permission.push_back(std::move(h)); }
    // Only the buffer's data pointer is kept, which is enough to tell whether two navigations
    // posted the same memory.
    void PostSharedBufferToScript(platform::SharedBuffer& buffer, platform::CoreWebView2SharedBufferAccess access,
                                  std::string_view json) override {
        if (refuse_post) throw std::runtime_error("page gone");
        posts.push_back({buffer.data(), access, std::string(json)});
    }

    struct Post {
        std::byte* data;
        platform::CoreWebView2SharedBufferAccess access;
        std::string json;
    };
    // Cleared to model a control that reports a successful init but has no core.
    bool ready = true;
    // Makes the next post throw runtime_error("page gone").
    bool refuse_post = false;
    std::string source;
    FakeEnvironment env;
    // Filled by add_PermissionRequested; request() runs every entry in order on one shared args
    // object.
    std::vector<PermissionRequestedHandler> permission;
    std::vector<Post> posts;
};

// Each test starts from recording toolkit handlers and puts the real ones back afterwards.
class Hooks : public ::testing::Test {
protected:
    // The real handlers are saved first, and install_webview_hooks runs last so that it wraps the
    // recording handlers; this is why calls lists each toolkit entry before the "log" entry that
    // the hook adds.
    void SetUp() override {
        saved_ = platform::webview_handlers();
        auto& h = platform::webview_handlers();
        h.initialization_completed = [this](auto&, auto& a) { calls.push_back(a.IsSuccess ? "toolkit init" : "toolkit init failed"); };
        h.navigation_completed = [this](auto& c, auto&) { calls.push_back("toolkit navigation " + c.Source()); };
        h.web_message_received = [this](auto&, auto& a) { calls.push_back("toolkit message " + a.WebMessageAsJson()); };
        install_webview_hooks(bridge, ORIGIN, [this](std::string_view l) {
            lines.emplace_back(l);
            calls.push_back("log");
        });
    }
    // Stops any reader that a navigation started, then restores the handlers saved in SetUp.
    void TearDown() override {
        bridge.stop();
        platform::webview_handlers() = saved_;
    }

    void init(bool ok) { platform::webview_handlers().initialization_completed(control, {.IsSuccess = ok}); }
    void navigate(const std::string& to) {
        control.source = to;
        platform::webview_handlers().navigation_completed(control, {.IsSuccess = true});
    }
    void message(const std::string& json) {
        platform::webview_handlers().web_message_received(control, {control.source, json});
    }
    // The state starts at Default and the function returns whatever the handlers left there, so
    // getting Default back means no handler granted the request.
    CoreWebView2PermissionState request(CoreWebView2PermissionKind kind, std::optional<std::string> uri) {
        platform::PermissionRequestedEventArgs args{kind, std::move(uri), CoreWebView2PermissionState::Default};
        for (auto& h : control.permission) h(args);
        return args.State;
    }

    // The bridge's own sink discards its output, so lines only ever holds what came through the
    // hook's logger.
    bridge::FrameBridge bridge{nullptr, 3, 64, 32, [](std::string_view) {}};
    FakeControl control;
    std::vector<std::string> calls, lines;

private:
    platform::WebViewHandlers saved_;
};

// After init the hook has added exactly one permission handler and logged once, after the
// toolkit's handler ran.
TEST_F(Hooks, ReadyControlGetsThePermissionHandlerAfterTheToolkit) {
    init(true);
    ASSERT_EQ(control.permission.size(), 1u);
    EXPECT_THAT(calls, ElementsAre("toolkit init", "log"));
    EXPECT_THAT(lines, ElementsAre("WebView2 9.8.7 就绪，摄像头权限处理器已挂"));
}

// A failed init adds no handler, writes no log line and leaves the bridge error empty.
TEST_F(Hooks, FailedInitialisationAddsNothingAndSaysNothing) {
    init(false);
    EXPECT_TRUE(control.permission.empty());
    EXPECT_THAT(calls, ElementsAre("toolkit init failed"));
    EXPECT_EQ(bridge.error(), "");
}

TEST_F(Hooks, ReadyHookFailureIsStoredAndMarked) {
    // Because init reports success but core() returns null, the ready hook throws.
    control.ready = false;  // reports success but offers no core
    init(true);
    EXPECT_THAT(bridge.error(), StartsWith("WebView2 就绪钩子失败：logic_error: "));
    ASSERT_EQ(lines.size(), 1u);
    // The stored error is logged with a red marker and a suffix; the navigation failure further
    // down has no suffix.
    EXPECT_EQ(lines[0], "🔴 " + bridge.error() + "（摄像头将无法打开）");
}

// Only Camera and Microphone are allowed, and only from URIs that begin with ORIGIN exactly,
// compared case by case, slash included.
TEST_F(Hooks, CameraAndMicrophoneOnlyForTheLocalOrigin) {
    init(true);
    // Each request writes one line, so lines[i] belongs to cases[i]: index 2 is the first refusal
    // based on kind, and index 9 is the absent URI, which prints as nothing after the kind.
    lines.clear();
    struct Case {
        CoreWebView2PermissionKind kind;
        std::optional<std::string> uri;
        bool allowed;
    } cases[] = {
        {CoreWebView2PermissionKind::Camera, ORIGIN, true},
        {CoreWebView2PermissionKind::Microphone, ORIGIN + "app?x=1", true},
        {CoreWebView2PermissionKind::Geolocation, ORIGIN, false},
        {CoreWebView2PermissionKind::Notifications, ORIGIN + "app", false},
        {CoreWebView2PermissionKind::Camera, "https://service.example/app", false},
        {CoreWebView2PermissionKind::Camera, "http://127.0.0.1:87901/", false},  // port only begins with the digits
        {CoreWebView2PermissionKind::Camera, "http://localhost:8790/", false},   // same machine, other name
        {CoreWebView2PermissionKind::Camera, "HTTP://127.0.0.1:8790/", false},   // no case folding
        {CoreWebView2PermissionKind::Camera, "http://127.0.0.1:8790", false},    // the origin ends in "/"
        {CoreWebView2PermissionKind::Camera, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(platform::to_string(c.kind)) + " " + c.uri.value_or("(none)"));
        EXPECT_EQ(request(c.kind, c.uri), c.allowed ? CoreWebView2PermissionState::Allow : CoreWebView2PermissionState::Default);
    }
    EXPECT_EQ(lines[0], "摄像头权限：已放行 Camera（http://127.0.0.1:8790/）");
    EXPECT_EQ(lines[2], "权限请求未放行（非本地页面或非摄像头）：Geolocation http://127.0.0.1:8790/");
    EXPECT_EQ(lines[9], "权限请求未放行（非本地页面或非摄像头）：Camera ");
}

// Only navigations whose source begins with ORIGIN post the buffer. The middle navigation still
// reaches the toolkit handler but adds neither a post nor a log line, so the two posts are
// numbered 1 and 2.
TEST_F(Hooks, EveryLocalNavigationPostsTheSameBufferAndStartsTheReader) {
    init(true);
    lines.clear();
    calls.clear();
    navigate(ORIGIN);
    navigate("https://elsewhere.example/");
    navigate(ORIGIN + "app");

    ASSERT_EQ(control.posts.size(), 2u);
    EXPECT_EQ(control.posts[0].data, control.posts[1].data) << "one buffer for the life of the window";
    EXPECT_EQ(control.posts[0].access, platform::CoreWebView2SharedBufferAccess::ReadWrite);
    EXPECT_EQ(control.posts[0].json, bridge.layout().dump());
    EXPECT_EQ(bridge.posted(), 2);
    EXPECT_TRUE(bridge.status()["running"].get<bool>());
    EXPECT_THAT(lines, ElementsAre("帧桥：共享内存已投递给页面 http://127.0.0.1:8790/（第 1 次）",
                                   "帧桥：共享内存已投递给页面 http://127.0.0.1:8790/app（第 2 次）"));
    EXPECT_THAT(calls, ElementsAre("toolkit navigation http://127.0.0.1:8790/", "log",
                                   "toolkit navigation https://elsewhere.example/",
                                   "toolkit navigation http://127.0.0.1:8790/app", "log"));
}

TEST_F(Hooks, RefusedPostLeavesTheBridgeReasonAndStartsNothing) {
    init(true);
    lines.clear();
    control.refuse_post = true;
    navigate(ORIGIN);
    EXPECT_EQ(bridge.posted(), 0);
    EXPECT_FALSE(bridge.status()["running"].get<bool>());
    // After the bridge's prefix, the stored reason gives the thrown exception as "kind: message".
    EXPECT_THAT(bridge.error(), AllOf(StartsWith("投递共享内存失败："), ::testing::EndsWith("runtime_error: page gone")));
    EXPECT_TRUE(lines.empty()) << "the bridge logs through its own sink";

    // Clearing the flag shows that one refused post does not stop later attempts.
    control.refuse_post = false;
    navigate(ORIGIN);  // the next navigation tries again
    EXPECT_EQ(bridge.posted(), 1);
}

// Navigating with no init and no core still goes through the hook; this failure has its own
// prefix, and its log line is the red-marked error with no suffix.
TEST_F(Hooks, NavigationWithoutCoreIsStoredAndMarked) {
    control.ready = false;
    navigate(ORIGIN);
    EXPECT_THAT(bridge.error(), StartsWith("帧桥投递失败：logic_error: "));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "🔴 " + bridge.error());
}

TEST_F(Hooks, OnlyTheExactFrameNotificationIsKeptFromTheToolkit) {
    // Only the JSON string literal "__krvn_frame", exactly, is swallowed. The bare word, an
    // object, strings padded with spaces, null and an array all reach the toolkit handler, so
    // calls lacks only the first input.
    for (const char* json : {R"("__krvn_frame")", "__krvn_frame", R"({"type":"__krvn_frame"})", R"(" __krvn_frame")",
                             R"("__krvn_frame" )", "null", R"(["__krvn_frame"])"})
        message(json);
    EXPECT_THAT(calls, ElementsAre("toolkit message __krvn_frame", R"(toolkit message {"type":"__krvn_frame"})",
                                   R"(toolkit message " __krvn_frame")", R"(toolkit message "__krvn_frame" )",
                                   "toolkit message null", R"(toolkit message ["__krvn_frame"])"));
}

TEST(TestFlags, FakeVideoIsPassedAsAnAbsolutePath) {
    std::vector<std::string> lines;
    // The relative path with its ".." part is resolved against the current directory and
    // normalised before it goes into the flag, which is why abs is built straight from
    // current_path.
    set_test_flags(std::string("clips/../clips/face.y4m"), [&](std::string_view l) { lines.emplace_back(l); });
    const std::string abs = (std::filesystem::current_path() / "clips" / "face.y4m").string();
    ASSERT_FALSE(lines.empty());
    // The first line lists both fake-media flags together, with the frame rate inside the device
    // flag's value.
    EXPECT_EQ(lines[0], "自测开关: --use-fake-device-for-media-stream=fps=30 --use-file-for-fake-video-capture=" + abs);
    // The engine cannot play a file as a camera; the log has to say so rather than stay silent.
    EXPECT_THAT(lines, ::testing::Contains(AllOf(StartsWith("🔴 自测开关未生效: --use-file-for-fake-video-capture="),
                                                 HasSubstr(abs))));
    // The remote debugging flag is reported as taking effect, in a line apart from the failed
    // file-capture line.
    EXPECT_THAT(lines, ::testing::Contains(StartsWith("自测开关生效: --remote-debugging-port=9333")));
}

}  // namespace
}  // namespace krvn::app
