#pragma once
// Shared by the service-road tests: korvane started against a chosen service address with its
// own settings file, a port nobody listens on, and nginx instances of our own in a temp folder.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "support/korvane_process.h"

namespace krvn::test {

using Json = nlohmann::ordered_json;

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A port on 127.0.0.1 that was free a moment ago; nothing listens on it.
inline int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline std::string dead_url() { return "http://127.0.0.1:" + std::to_string(unused_port()); }

inline bool can_connect(const std::string& host, int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address(host), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

// korvane with a settings file of the test's choosing, its window hidden.
class Korvane {
public:
    // `settings` replaces single keys of a complete settings file.
    explicit Korvane(const std::map<std::string, Json>& settings, std::map<std::string, std::string> env = {}) {
        Json cfg = {{"server", ""},  {"token", ""},     {"auth_token", ""},     {"public_url", ""},
                    {"vcam_res", "720"}, {"vcam_fps", 30}, {"auto_start", false}, {"config_version", 9}};
        for (auto& [k, v] : settings) cfg[k] = v;
        write_text(config_path(), cfg.dump(2));
        proc_ = std::make_unique<KorvaneProcess>(dir_.path(), std::vector<std::string>{"--no-window"}, env);
        port_ = proc_->port();
        if (port_ == 0) throw std::runtime_error("korvane did not start:\n" + proc_->output());
    }

    int port() const { return port_; }
    KorvaneProcess& process() { return *proc_; }
    fs::path config_path() const { return dir_.path() / "Korvane" / "config.json"; }
    Json saved() const { return Json::parse(read_text(config_path())); }

    HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                      std::map<std::string, std::string> headers = {}) const {
        return http(method, port_, target, body, std::move(headers));
    }
    HttpReply get(const std::string& target) const { return request("GET", target); }
    Json get_json(const std::string& target) const { return Json::parse(get(target).body); }
    HttpReply post_json(const std::string& target, const std::string& body) const {
        return request("POST", target, body, {{"Content-Type", "application/json"}});
    }

    // Ends korvane as the window's close would (SIGTERM) and returns its exit code.
    std::optional<int> stop() {
        proc_->signal(SIGTERM);
        return proc_->wait_exit(30s);
    }

private:
    TempDir dir_;
    std::unique_ptr<KorvaneProcess> proc_;
    int port_ = 0;
};

// One nginx of our own: its prefix, configuration and logs in a temp folder, in the foreground
// as our child, stopped with the test.
class Nginx {
public:
    // `servers` is the inside of the http block: server blocks and anything else. "{prefix}" in
    // it stands for this instance's folder, which holds html/ as the usual document root.
    explicit Nginx(std::string servers) {
        const fs::path p = dir_.path();
        for (auto at = servers.find("{prefix}"); at != std::string::npos; at = servers.find("{prefix}"))
            servers.replace(at, 8, p.string());
        fs::create_directories(p / "logs");
        fs::create_directories(p / "html");
        std::string conf = "worker_processes 1;\nerror_log " + (p / "logs/error.log").string() +
                           " info;\npid " + (p / "nginx.pid").string() +
                           ";\nevents { worker_connections 1024; }\nhttp {\n"
                           "  access_log " + (p / "logs/access.log").string() + ";\n"
                           "  client_body_temp_path " + (p / "tmp_body").string() + ";\n"
                           "  proxy_temp_path " + (p / "tmp_proxy").string() + ";\n"
                           "  fastcgi_temp_path " + (p / "tmp_fcgi").string() + ";\n"
                           "  uwsgi_temp_path " + (p / "tmp_uwsgi").string() + ";\n"
                           "  scgi_temp_path " + (p / "tmp_scgi").string() + ";\n"
                           "  default_type application/octet-stream;\n" + servers + "\n}\n";
        write_text(p / "nginx.conf", conf);
    }
    ~Nginx() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    const fs::path& dir() const { return dir_.path(); }

    // Starts nginx and waits until every port in `ports` on `host` accepts connections.
    void start(const std::vector<int>& ports, const std::string& host = "127.0.0.1") {
        std::vector<std::string> args = {"/usr/sbin/nginx", "-p", dir_.path().string(), "-c",
                                         (dir_.path() / "nginx.conf").string(), "-g", "daemon off;"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start nginx");
        for (int port : ports)
            if (!wait_until([&] { return can_connect(host, port); }, 10s))
                throw std::runtime_error("nginx did not listen:\n" + read_text(dir_.path() / "logs/error.log"));
    }

    std::string access_log() const { return read_text(dir_.path() / "logs/access.log"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// Runs a shell command and returns its standard output; throws when it fails.
inline std::string shell(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0) throw std::runtime_error("command failed: " + cmd);
    return out;
}

}  // namespace krvn::test
