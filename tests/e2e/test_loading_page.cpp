// The loading page in a real browser engine (a WebKitGTK web view in this test process, under
// Xvfb) against the real korvane and the fake remote service: what the user sees when the
// service is down, on a portal that wants a login, and on a node.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "desktop/version.h"
#include "integration/test_service_road_support.h"
#include "tools/fake/fake_service.h"

namespace krvn::test {
namespace {

using fake::FakeService;
using fake::Mode;
using fake::Reply;

// WebKit's JavaScript engine aborts in these VMs unless its gigacage is off; set before any
// WebKit code runs, so the web processes inherit it.
const bool malloc_env_set = setenv("Malloc", "1", 0) == 0;

// Counts the page's own probe requests, so korvane's hidden window, which runs the same page
// against the same server, cannot be mistaken for this one.
constexpr const char* PROBE_COUNTER = R"JS(
(function () {
  window.__probes = 0;
  var open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url) {
    if (String(url).indexOf('/desktop/probe') >= 0) { window.__probes += 1; }
    return open.apply(this, arguments);
  };
})();
)JS";

class Browser {
public:
    Browser() {
        window_ = gtk_offscreen_window_new();
        gtk_widget_set_size_request(window_, 1000, 800);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        WebKitUserScript* script = webkit_user_script_new(PROBE_COUNTER, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
        webkit_user_script_unref(script);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
    }
    ~Browser() {
        gtk_widget_destroy(window_);
        pump(100ms);
    }

    // Loads `url` and returns once the previous document is gone, so nothing read afterwards
    // can come from it.
    void load(const std::string& url) {
        eval("window.__replaced = true; true");
        webkit_web_view_load_uri(view_, url.c_str());
        wait_js("window.__replaced !== true && document.readyState !== 'loading'");
    }

    // The script's value as text; "" while the page cannot answer (during a navigation).
    std::string eval(const std::string& js) {
        auto result = std::make_shared<Result>();
        auto* keep = new std::shared_ptr<Result>(result);
        webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, on_result, keep);
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!result->done && std::chrono::steady_clock::now() < end) step();
        return result->value;
    }

    // Waits until the expression is true in the page.
    bool wait_js(const std::string& expr, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (eval("(function () { try { return !!(" + expr + "); } catch (e) { return false; } })()") == "true")
                return true;
            pump(50ms);
        }
        return false;
    }

    std::string text(const std::string& id) { return eval("document.getElementById('" + id + "').textContent"); }
    bool shown(const std::string& id) {
        return eval("document.getElementById('" + id + "').style.display !== 'none'") == "true";
    }
    void click(const std::string& id) { eval("document.getElementById('" + id + "').click(); true"); }
    void type(const std::string& id, const std::string& value) {
        eval("document.getElementById('" + id + "').value = " + Json(value).dump() + "; true");
    }
    int probes() {
        std::string v = eval("String(window.__probes)");
        return v.empty() ? -1 : std::stoi(v);
    }

    // Runs the page for `d`: the way to see that something does not happen.
    static void pump(std::chrono::milliseconds d) {
        auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) step();
    }

private:
    struct Result {
        bool done = false;
        std::string value;
    };
    static void on_result(GObject* source, GAsyncResult* res, gpointer data) {
        auto* keep = static_cast<std::shared_ptr<Result>*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v) {
            char* s = jsc_value_to_string(v);
            (*keep)->value = s ? s : "";
            g_free(s);
            g_object_unref(v);
        }
        if (error) g_error_free(error);
        (*keep)->done = true;
        delete keep;
    }
    static void step() {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

class LoadingPage : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(malloc_env_set && gtk_init_check(nullptr, nullptr)) << "no display"; }
    static std::string root(const Korvane& k) { return "http://127.0.0.1:" + std::to_string(k.port()) + "/"; }
};

const std::string PUBLIC_UP_HINT =
    "服务器本身是正常的：换成公网地址 {pub} 就能访问到，只是这台电脑连不到你填的 {srv}。<br>"
    "建议直接把上面的地址改成 {pub} ——<br>"
    "界面和控制都会走公网（一定能打开），而视频流仍然是点对点直连：服务端会同时宣告局域网、Meshnet、公网出口几条路径，由系统自动挑通的那条。<br>"
    "如果改完能进界面但点「开始」没有画面，才说明这台电脑与服务器之间确实没有可直连的网络，那时再让两台机器进同一个局域网或同一个 NordVPN Meshnet。";

std::string fill(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

TEST_F(LoadingPage, UnreachableServiceProbesThreeTimesThenWaitsForTheUser) {
    FakeService node({.mode = Mode::node});
    // An address that cannot even be parsed: its failure text carries the "<b>" back to the page.
    const std::string bad = "http://127.0.0.1:" + std::to_string(unused_port()) + "/<b>x</b>";
    Korvane k({{"server", bad}, {"public_url", node.url()}});
    Browser b;
    b.load(root(k));

    ASSERT_TRUE(b.wait_js("window.__probes === 1 && document.getElementById('e').style.display !== 'none'"));
    EXPECT_EQ(b.text("t"), "连不上处理服务器");
    EXPECT_FALSE(b.shown("sp"));
    EXPECT_FALSE(b.shown("lg"));
    EXPECT_EQ(b.text("srv"), bad);
    EXPECT_EQ(b.eval("document.getElementById('in').value"), bad);
    EXPECT_NE(b.text("msg").find("<b>x</b>"), std::string::npos) << "shown literally: " << b.text("msg");
    EXPECT_EQ(b.eval("String(document.getElementById('msg').getElementsByTagName('b').length)"), "0");
    // The markup as the engine serialises it: the tags of the address are text in it.
    EXPECT_EQ(b.eval("document.querySelector('#msg .hint').innerHTML"),
              fill(fill(PUBLIC_UP_HINT, "{pub}", node.url()), "{srv}", fill(fill(bad, "<", "&lt;"), ">", "&gt;")));

    // What the user types survives the automatic retries.
    b.type("in", "http://typed.invalid");
    ASSERT_TRUE(b.wait_js("window.__probes === 3 && document.getElementById('e').style.display !== 'none'", 15s));
    ASSERT_TRUE(b.wait_js("document.getElementById('sp').style.display === 'none'", 5s));
    Browser::pump(5500ms);
    EXPECT_EQ(b.probes(), 3) << "no fourth probe without the user";
    EXPECT_EQ(b.eval("document.getElementById('in').value"), "http://typed.invalid");

    // "重试" probes once and, with three failures counted, starts no timer.
    b.click("retry");
    ASSERT_TRUE(b.wait_js("window.__probes === 4 && document.getElementById('sp').style.display === 'none'", 10s));
    Browser::pump(5500ms);
    EXPECT_EQ(b.probes(), 4);

    // "保存并重试" resets the count: a still unreachable address gets up to three probes again.
    // (Whether the address is stored or not, it cannot be reached.)
    b.type("in", "http://127.0.0.1:" + std::to_string(unused_port()));
    b.click("save");
    ASSERT_TRUE(b.wait_js("window.__probes === 7 && document.getElementById('sp').style.display === 'none'", 20s));
    Browser::pump(5500ms);
    EXPECT_EQ(b.probes(), 7);
}

TEST_F(LoadingPage, SaveStoresTheAddressAndMovesOn) {
    FakeService node({.mode = Mode::node});
    Korvane k({{"server", dead_url()}});
    Browser b;
    b.load(root(k));
    ASSERT_TRUE(b.wait_js("document.getElementById('e').style.display !== 'none'"));
    b.type("in", "  " + node.url() + " ");
    b.click("save");
    ASSERT_TRUE(b.wait_js("location.pathname === '/app' && document.getElementById('app') &&"
                          " document.getElementById('app').textContent === 'fake node'"));
}

// The fallback page the proxy gives for an unreachable service's main page: it shows the stored
// address and the failure from the state reply, and a new address saved from it takes the
// reloaded page to the service.
TEST_F(LoadingPage, FallbackPageShowsTheFailureAndSavesANewAddress) {
    // A portal: before any probe has reached a service, /app is asked of a portal.
    FakeService portal({.mode = Mode::portal, .token = "tok"});
    const std::string dead = dead_url();
    Korvane k({{"server", dead}, {"auth_token", "tok"}});
    Browser b;
    b.load(root(k) + "app");
    ASSERT_TRUE(b.wait_js("document.getElementById('cur').textContent !== ''"));
    EXPECT_EQ(b.eval("document.title"), "Korvane · 桌面版");
    EXPECT_EQ(b.text("cur"), dead);
    EXPECT_EQ(b.eval("document.getElementById('srv').value"), dead);
    EXPECT_TRUE(b.text("e").starts_with("ConnectError: ")) << b.text("e");

    b.type("srv", " " + portal.url() + "  ");
    b.click("save");
    ASSERT_TRUE(b.wait_js("document.getElementById('app') &&"
                          " document.getElementById('app').textContent === 'fake portal'"));
    EXPECT_EQ(k.saved()["server"], portal.url());
}

TEST_F(LoadingPage, PortalShowsLoginAndMovesOnAfterLogin) {
    FakeService portal({.mode = Mode::portal, .user = "alice", .password = "secret"});
    portal.on("GET", "/api/me", Reply::json(500, R"({"error":"<b>bold</b>"})"));
    Korvane k({{"server", portal.url()}});
    Browser b;
    b.load(root(k));

    // A failed account query opens the login with its text, shown literally.
    ASSERT_TRUE(b.wait_js("document.getElementById('lg').style.display !== 'none'"));
    EXPECT_EQ(b.text("t"), "请登录");
    EXPECT_FALSE(b.shown("sp"));
    EXPECT_FALSE(b.shown("e"));
    EXPECT_EQ(b.text("lsrv"), portal.url());
    EXPECT_TRUE(b.shown("lmsg"));
    EXPECT_EQ(b.text("lmsg"), "<b>bold</b>");
    EXPECT_EQ(b.eval("String(document.getElementById('lmsg').getElementsByTagName('b').length)"), "0");

    // A 401 opens it without a message.
    portal.clear_overrides();
    b.load(root(k));
    ASSERT_TRUE(b.wait_js("window.__probes === 1 && document.getElementById('lg').style.display !== 'none'"));
    EXPECT_FALSE(b.shown("lmsg"));

    // The switch button shows the address panel instead.
    b.click("sw");
    EXPECT_FALSE(b.shown("lg"));
    EXPECT_TRUE(b.shown("e"));
    b.click("retry");
    ASSERT_TRUE(b.wait_js("window.__probes === 2 && document.getElementById('lg').style.display !== 'none'"));

    b.type("lu", "alice");
    b.type("lp", "wrong");
    b.click("lb");
    ASSERT_TRUE(b.wait_js("document.getElementById('lmsg').style.display !== 'none'"));
    EXPECT_EQ(b.text("lmsg"), "用户名或密码错误");
    EXPECT_EQ(b.text("lb"), "登录");
    EXPECT_EQ(b.eval("String(document.getElementById('lb').disabled)"), "false");

    b.type("lu", "  alice\t");
    b.type("lp", "secret");
    b.click("lb");
    ASSERT_TRUE(b.wait_js("location.pathname === '/app' && document.getElementById('app') &&"
                          " document.getElementById('app').textContent === 'fake portal'"));
    EXPECT_EQ(b.eval("String(window.__DESKTOP__)"), "1");
    EXPECT_EQ(b.eval("window.__DESKTOP_VERSION__"), std::string(VERSION));
    EXPECT_EQ(b.eval("String(window.__DESKTOP_INFO__.fingerprint.length)"), "32");
    EXPECT_EQ(k.saved()["auth_token"], "fake-token");
    auto app = portal.requests("GET", "/app");
    ASSERT_FALSE(app.empty());
    EXPECT_EQ(app.back().header("Authorization"), "Bearer fake-token");
}

TEST_F(LoadingPage, NodeGoesStraightToItsPage) {
    FakeService node({.mode = Mode::node});
    Korvane k({{"server", node.url()}});
    Browser b;
    b.load(root(k));
    ASSERT_TRUE(b.wait_js("location.pathname === '/app' && document.getElementById('app') &&"
                          " document.getElementById('app').textContent === 'fake node'"));
    EXPECT_EQ(b.eval("String(window.__DESKTOP__)"), "1");
    // The loading page replaced itself: it is not in the history.
    EXPECT_EQ(b.eval("String(history.length)"), "1");
}

}  // namespace
}  // namespace krvn::test
