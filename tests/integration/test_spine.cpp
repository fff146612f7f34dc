// The real korvane process: start-up, command line, ports, the route table's edges, the request
// guards and limits, self-test exit codes and fatal start-up failures.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "support/korvane_process.h"

using namespace krvn::test;
namespace asio = boost::asio;

namespace {

// Binary mode keeps "\r\n" as written, which the config and log checks compare byte for byte; a
// missing file reads as "".
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The parent folders are created first because TempDir starts empty; the temporary stream closes
// at the end of the statement, so the file is complete before korvane reads it.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Raw bytes to the server, the reply's status line back.
std::string raw_exchange(int port, const std::string& bytes) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    asio::write(s, asio::buffer(bytes));
    // One read_some of at most 256 bytes is enough for a status line; on error n is 0 and "" comes
    // back, and a reply without "\r\n" is returned whole.
    std::string reply(256, '\0');
    boost::system::error_code ec;
    auto n = s.read_some(asio::buffer(reply), ec);
    reply.resize(n);
    return reply.substr(0, reply.find("\r\n"));
}

// appdata is declared before proc, so it is built first and removed last, after the process is
// gone; port is read once proc exists and is 0 when the start-up line never appeared.
struct Running {
    TempDir appdata;
    KorvaneProcess proc;
    int port;
    explicit Running(std::vector<std::string> args = {"--no-window"})
        : proc(appdata.path(), std::move(args)), port(proc.port()) {}
    // SIGTERM asks for a normal shutdown; if it takes longer than 15 s, KorvaneProcess's
    // destructor kills the process.
    ~Running() {
        proc.signal(SIGTERM);
        proc.wait_exit(15s);
    }
};

}  // namespace

TEST(Spine, FirstStartServesTheLoadingPageAndEndsTheSelfTestWithoutFrames) {
    TempDir appdata;
    // The trailing slashes on --server are expected to be gone in the printed address, and --secs
    // 2 makes the run end with the self-test report.
    KorvaneProcess proc(appdata.path(), {"--no-window", "--secs", "2", "--server", "https://gpu.test.example//"});
    int port = proc.port();
    ASSERT_GT(port, 0) << proc.output();
    auto page = http("GET", port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    // Exit code 2 is what a finished self-test run returns, as this and the later tests expect.
    ASSERT_EQ(proc.wait_exit(60s), 2) << proc.output();
    auto out = proc.output();
    EXPECT_NE(out.find("GPU 服务端: https://gpu.test.example\n"), std::string::npos) << out;
    EXPECT_NE(out.find("自测结果: {\"attached\": "), std::string::npos) << out;
    EXPECT_NE(out.find("\"vcam_frames\": 0, \"vcam_device\": null}"), std::string::npos) << out;

    // A first start writes config.json with CRLF line ends and two-space indents, but a --server
    // given on the command line is not written into it.
    auto cfg = read_file(appdata.path() / "Korvane" / "config.json");
    EXPECT_TRUE(cfg.starts_with("{\r\n  \"server\": ")) << cfg;
    EXPECT_EQ(cfg.find("gpu.test.example"), std::string::npos) << "--server must not be saved by itself";
    auto log = read_file(appdata.path() / "Korvane" / "app.log");
    EXPECT_TRUE(log.starts_with("\r\n===== 启动 ")) << log;
}

TEST(Spine, CommandLineExits) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* printed;
    } cases[] = {
        {{"--help"}, 0, "跑这么多秒后打印帧桥统计并退出（自测用）"},
        {{"--no-such-option"}, 2, "--no-such-option"},
        {{"--port", "abc"}, 2, "--port"},
        {{"--secs"}, 2, "--secs"},
        {{"positional"}, 2, "positional"},
    };
    for (auto& c : cases) {
        TempDir appdata;
        KorvaneProcess proc(appdata.path(), c.args);
        // Each case gets its own settings folder; help exits 0 and any usage error exits 2, always
        // before the server start line is printed.
        EXPECT_EQ(proc.wait_exit(20s), c.code) << c.args[0];
        EXPECT_NE(proc.output().find(c.printed), std::string::npos) << proc.output();
        EXPECT_EQ(proc.output().find("本地服务已启动"), std::string::npos);
    }
}

TEST(Spine, PortSelection) {
    asio::io_context io;
    // The acceptor opens, binds and listens on 8790 for the whole test, so the default search must
    // move on to 8791.
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 8790});
    {
        Running k;
        EXPECT_EQ(k.port, 8791) << k.proc.output();
    }
    // All of 8791 to 8799 stay bound together with 8790, so korvane must leave that range.
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> more;
    for (unsigned short p = 8791; p <= 8799; ++p)
        more.push_back(std::make_unique<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), p}));
    {
        Running k;
        EXPECT_TRUE(k.port > 0 && (k.port < 8790 || k.port > 8799)) << k.port;
        EXPECT_EQ(http("GET", k.port, "/").status, 200);
    }
    // An explicit port has no fallback.
    TempDir appdata;
    KorvaneProcess proc(appdata.path(), {"--no-window", "--port", "8790"});
    // Exit code 1 with the start-up failure text that names app.log in the settings folder.
    EXPECT_EQ(proc.wait_exit(40s), 1);
    auto out = proc.output();
    EXPECT_NE(out.find("[Korvane · 启动失败]\n程序启动时出错了：\n"), std::string::npos) << out;
    EXPECT_NE(out.find("详细信息记录在：\n" + (appdata.path() / "Korvane" / "app.log").string()), std::string::npos);
}

TEST(Spine, RouteTableEdges) {
    Running k;
    ASSERT_GT(k.port, 0);
    auto get = http("GET", k.port, "/");
    auto head = http("HEAD", k.port, "/");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // HEAD answers with GET's Content-Length and no body.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    // Known paths with other methods, and unknown local paths, never leave the machine.
    for (auto [method, path] : {std::pair{"GET", "/desktop/login"}, {"PUT", "/desktop/config"},
                                {"GET", "/desktop/nothing"}, {"GET", "/__localfoo"}, {"GET", "/%64esktop/state"}})
        EXPECT_EQ(http(method, k.port, path).status, 404) << method << " " << path;
}

TEST(Spine, RequestGuardsAndLimits) {
    Running k;
    ASSERT_GT(k.port, 0);
    // The Host header must name the local address with the right port; an empty Host is refused
    // the same way.
    EXPECT_EQ(http("GET", k.port, "/", "", {{"Host", "evil.example:" + std::to_string(k.port)}}).status, 403);
    EXPECT_EQ(http("GET", k.port, "/", "", {{"Host", ""}}).status, 403);
    EXPECT_EQ(http("POST", k.port, "/desktop/logout", "", {{"Origin", "http://evil.example"}}).status, 403);
    // The same-origin POST only has to pass the origin check; its route may answer anything but
    // 403.
    EXPECT_NE(http("POST", k.port, "/desktop/logout", "",
                   {{"Origin", "http://127.0.0.1:" + std::to_string(k.port)}}).status, 403);

    std::string half(40 * 1024, 'a');
    // Two 40 KiB headers get 431 while one 12 KiB header passes, so the header limit lies above 12
    // KiB and at or below 80 KiB.
    EXPECT_EQ(http("GET", k.port, "/", "", {{"X-Big-1", half}, {"X-Big-2", half}}).status, 431);
    EXPECT_EQ(http("GET", k.port, "/", "", {{"X-Fine", std::string(12 * 1024, 'a')}}).status, 200);
    // A line that is not HTTP gets 400, and the next request shows the server still serves.
    EXPECT_EQ(raw_exchange(k.port, "NOT HTTP AT ALL\r\n\r\n"), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(http("GET", k.port, "/").status, 200) << "the server keeps serving after bad requests";
}

TEST(Spine, BodyLimitAt64MiB) {
    Running k;
    ASSERT_GT(k.port, 0);
    const std::size_t limit = 64ull * 1024 * 1024;
    std::string body(limit, 'x');
    // Exactly 64 MiB passes the size check, whatever the route answers; one byte more gets 413.
    EXPECT_NE(http("POST", k.port, "/upload/thing", body).status, 413);
    body.push_back('x');
    EXPECT_EQ(http("POST", k.port, "/upload/thing", body).status, 413);
}

TEST(Spine, ClosingTheWindowEndsTheRun) {
    {
        Running k({"--no-window", "--secs", "30"});
        // The signal waits for the page-loaded line so it arrives during the run, not during
        // start-up.
        ASSERT_TRUE(k.proc.wait_for_output("窗口已加载页面")) << k.proc.output();
        k.proc.signal(SIGTERM);
        EXPECT_EQ(k.proc.wait_exit(20s), 2) << "closed before the self-test reported";
        EXPECT_EQ(k.proc.output().find("自测结果:"), std::string::npos);
        EXPECT_NE(k.proc.output().find("窗口已关闭"), std::string::npos);
    }
    Running k({"--no-window", "--secs", "0"});
    ASSERT_TRUE(k.proc.wait_for_output("窗口已加载页面")) << k.proc.output();
    k.proc.signal(SIGINT);
    // With --secs 0 an interrupt ends the run with 0, unlike the SIGTERM case above.
    EXPECT_EQ(k.proc.wait_exit(20s), 0);
}

// Each file must be left byte for byte as written: settings of the wrong shape or range end the
// start with 1, while unparsable text runs on with defaults to the self-test's exit code 2.
TEST(Spine, BadSettingsEndTheStart) {
    struct Case {
        const char* file;
        int code;
    } cases[] = {
        {"[1, 2]", 1},
        {R"({"config_version": "nine"})", 1},
        {R"({"server": 5, "config_version": 9})", 1},
        {R"({"vcam_fps": "fast", "config_version": 9})", 1},
        {R"({"vcam_fps": 1e20, "config_version": 9})", 1},
        {"{not json", -1},  // unparsable: defaults, file untouched, the run goes on
    };
    for (auto& c : cases) {
        TempDir appdata;
        auto path = appdata.path() / "Korvane" / "config.json";
        write_file(path, c.file);
        KorvaneProcess proc(appdata.path(), {"--no-window", "--secs", "1"});
        auto code = proc.wait_exit(40s);
        // A code of 1 marks settings that must stop the start; -1 marks the file that is ignored.
        if (c.code == 1) {
            EXPECT_EQ(code, 1) << c.file << proc.output();
            EXPECT_NE(proc.output().find("[Korvane · 启动失败]"), std::string::npos) << proc.output();
        } else {
            EXPECT_EQ(code, 2) << c.file << proc.output();
        }
        EXPECT_EQ(read_file(path), c.file);
    }
}
