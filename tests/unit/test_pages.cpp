// The two built-in pages: the loading page must parse as ES5 (the oldest renderer the window can
// fall back to drops a script with newer syntax and shows a blank window), and both pages must
// carry the element ids their scripts and the browser tests use.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace krvn::embedded {
extern const std::string_view loading_html;
extern const std::string_view fallback_html;
}  // namespace krvn::embedded

namespace {

struct RunResult {
    int status = -1;
    std::string output;
};

RunResult run(const std::string& cmd) {
    RunResult r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.output += buf;
    int rc = pclose(p);
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return r;
}

bool have_node() { return run("command -v node").status == 0; }

RunResult es5_check(const std::string& html_file) {
    return run("node '" KRVN_SOURCE_DIR "/tests/js/es5_check.js' '" + html_file + "'");
}

std::string write_temp_html(const std::string& name, const std::string& script) {
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << "<!DOCTYPE html><html><head><title>t</title></head><body>\n"
                        << script << "\n</body></html>\n";
    return path;
}

std::size_t occurrences(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

TEST(LoadingPage, ScriptParsesAsEs5) {
    if (!have_node()) GTEST_SKIP() << "node is not installed";
    RunResult r = es5_check(KRVN_SOURCE_DIR "/pages/loading.html");
    EXPECT_EQ(r.status, 0) << r.output;
}

// The check itself must be able to fail: each of these is refused, while plain ES5 passes. All
// files go to one run (node starts slowly); the checker reports each file on its own line.
TEST(LoadingPage, Es5CheckRefusesNewerScript) {
    if (!have_node()) GTEST_SKIP() << "node is not installed";
    struct Case {
        const char* name;
        const char* script;
        bool passes;
    } cases[] = {
        {"es5", "<script>var f = function (x) { return x + 1; }; f(1);</script>", true},
        {"property_named_fetch", "<script>var o = { fetch: 1 }; o.fetch = 2;</script>", true},
        {"arrow", "<script>var f = (x) => x + 1;</script>", false},
        {"let", "<script>let x = 1;</script>", false},
        {"template", "<script>var s = `a${1}`;</script>", false},
        {"async", "<script>async function f() {}</script>", false},
        {"fetch", "<script>fetch('/desktop/probe');</script>", false},
        {"window_fetch", "<script>window.fetch('/desktop/probe');</script>", false},
        {"promise", "<script>new Promise(function () {});</script>", false},
        {"second_script_bad", "<script>var a = 1;</script><script>const b = 2;</script>", false},
        {"external", "<script src=\"https://cdn.example/x.js\"></script>", false},
        {"no_script", "<p>nothing</p>", false},
    };
    std::string files;
    for (const auto& c : cases) files += " '" + write_temp_html(std::string("es5_") + c.name + ".html", c.script) + "'";
    RunResult r = run("node '" KRVN_SOURCE_DIR "/tests/js/es5_check.js'" + files);
    EXPECT_EQ(r.status, 1) << r.output;
    for (const auto& c : cases) {
        std::string file = std::string("es5_") + c.name + ".html: ";
        bool ok_line = r.output.find(file + "ES5 ok") != std::string::npos;
        bool problem_line = r.output.find(file + "line ") != std::string::npos ||
                            r.output.find(file + "no inline") != std::string::npos;
        EXPECT_EQ(ok_line, c.passes) << c.name << "\n" << r.output;
        EXPECT_EQ(problem_line, !c.passes) << c.name << "\n" << r.output;
    }
}

TEST(Pages, CarryTheIdsTheirScriptsUse) {
    for (const char* id : {"sp", "t", "s", "srv", "e", "msg", "in", "lg", "lsrv", "lu", "lp", "lmsg", "lb"})
        EXPECT_EQ(occurrences(krvn::embedded::loading_html, std::string("id=\"") + id + "\""), 1u)
            << "loading page id " << id;
    for (const char* id : {"cur", "srv", "e"})
        EXPECT_EQ(occurrences(krvn::embedded::fallback_html, std::string("id=\"") + id + "\""), 1u)
            << "fallback page id " << id;
}

// The server fills in the deployment's default address where this token stands.
TEST(LoadingPage, AddressPlaceholderHoldsTheDefaultServerToken) {
    EXPECT_EQ(occurrences(krvn::embedded::loading_html, "{{DEFAULT_SERVER}}"), 1u);
    EXPECT_NE(krvn::embedded::loading_html.find(
                  "placeholder=\"{{DEFAULT_SERVER}} 或 https://192.168.1.10:8080\""),
              std::string_view::npos);
    EXPECT_EQ(krvn::embedded::fallback_html.find("{{"), std::string_view::npos);
}

}  // namespace
