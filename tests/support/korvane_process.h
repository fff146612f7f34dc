/*
 * Runs the korvane binary as a child process with posix_spawn and merges its stdout and stderr
 * into one pipe. A reader thread appends the pipe's bytes to a shared string under a mutex and
 * wakes waiters through a condition variable. Tests poll that text with wait_for_output and port,
 * which parses the server address out of the log line. They reap the child with wait_exit, which
 * caches the exit code so later calls and the destructor see it. TempDir gives each process its
 * own APPDATA folder, and http sends one request per fresh connection and returns the status,
 * lower-cased headers and body.
 */
#pragma once
// Test support: the real korvane program in a child process with its own settings folder, its
// output captured, and a small blocking HTTP client for talking to its local server.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

extern char** environ;

namespace krvn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    // mkdtemp replaces the XXXXXX in tmpl's own buffer and creates the folder, so path_ takes the
    // generated name from that buffer.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "krvn-test-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    // The error_code overload keeps the destructor from throwing, even when the folder is already
    // gone.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// KRVN_BINARY_DIR must be defined by the build; the path is used as is, with no PATH search.
inline fs::path korvane_binary() { return fs::path(KRVN_BINARY_DIR) / "korvane"; }

// Waits until `pred` holds, checking every 10 ms, at most `limit`.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
    // With the default 10 s limit, pred is checked about a thousand times; false comes back only
    // once the deadline has passed with pred still false.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class KorvaneProcess {
public:
    // Starts korvane with `args`; APPDATA points at `appdata`, dialogs print to stdout.
    KorvaneProcess(const fs::path& appdata, std::vector<std::string> args,
                   std::map<std::string, std::string> extra_env = {}) {
        // The test's own values come first, and inherited entries with the same keys are skipped
        // so they cannot shadow them.
        std::vector<std::string> env = {"APPDATA=" + appdata.string(), "KRVN_NO_DIALOGS=1", "Malloc=1"};
        for (auto& [k, v] : extra_env) env.push_back(k + "=" + v);
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            // An entry without '=' takes the whole string as its key.
            std::string key = kv.substr(0, kv.find('='));
            if (key != "APPDATA" && key != "KRVN_NO_DIALOGS" && !extra_env.count(key)) env.push_back(kv);
        }
        // argv[0] is also the path posix_spawn executes.
        args.insert(args.begin(), korvane_binary().string());
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both streams share the pipe's write end, so output() holds them interleaved in arrival
        // order; the child drops its copy of the read end.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // argv and envp point into args and env, which stay alive until posix_spawn has returned.
        auto argv = c_strings(args);
        auto envp = c_strings(env);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or read() in the reader thread would never see end
        // of file after the child exits and eof_ would never be set.
        close(fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start korvane");
        reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
    }

    // A child still running is killed and reaped; the join then waits for the reader thread, which
    // ends only when the pipe reaches end of file.
    ~KorvaneProcess() {
        if (!exit_code_) {
            kill(pid_, SIGKILL);
            wait_exit(10s);
        }
        if (reader_.joinable()) reader_.join();
    }

    // Everything the program printed so far.
    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }

    // Stopping on eof_ as well lets a process that exited without printing the text return false
    // at once instead of after the whole limit; the text is checked again because the wait also
    // succeeds on eof_.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos || eof_; }) &&
               output_.find(text) != std::string::npos;
    }

    // The local server's port, once "本地服务已启动:" has been logged; 0 when it never was.
    int port(std::chrono::milliseconds limit = 30s) const {
        if (!wait_for_output("本地服务已启动:", limit)) return 0;
        std::smatch m;
        std::string out = output();
        static const std::regex re("本地服务已启动: http://[^:/]+:(\\d+)/");
        return std::regex_search(out, m, re) ? std::stoi(m[1]) : 0;
    }

    // The exit code, or nothing when the process is still running after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
        // The cached code is returned because the child can be reaped only once; a second waitpid
        // would fail.
        if (exit_code_) return exit_code_;
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // A child ended by a signal is reported as 128 plus the signal number, so SIGKILL
                // (9) gives 137.
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_code_;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

    void signal(int sig) const { kill(pid_, sig); }
    pid_t pid() const { return pid_; }

private:
    // The pointers refer into v's strings, so v must outlive and not change under their use; the
    // trailing null ends the list as posix_spawn requires.
    static std::vector<char*> c_strings(std::vector<std::string>& v) {
        std::vector<char*> out;
        for (auto& s : v) out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    }

    void read_output(int fd) {
        char buf[4096];
        // Loops until read returns 0 at end of file or a negative value on error, appending each
        // chunk under the lock and waking every waiter.
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            std::lock_guard lock(mutex_);
            output_.append(buf, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        close(fd);
        // eof_ is set under the lock so a waiter checking its predicate cannot miss the final
        // notification.
        std::lock_guard lock(mutex_);
        eof_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string output_;
    bool eof_ = false;
};

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // Takes a lower-case name; an absent header and an empty one both give "".
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// One blocking request on a fresh connection to 127.0.0.1:port. Host defaults to the right one.
inline HttpReply http(const std::string& method, int port, const std::string& target,
                      const std::string& body = "", std::map<std::string, std::string> headers = {}) {
    namespace asio = boost::asio;
    namespace http_ = boost::beast::http;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    http_::request<http_::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    // Set before the caller's headers, so a caller's Host, even an empty one, replaces it.
    req.set(http_::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // prepare_payload adds Content-Length, so a POST with an empty body sends 0; GET or HEAD
    // without a body sends no length header.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();
    // A server may answer before reading the whole request (413, 431): keep going to its reply.
    boost::system::error_code write_error;
    http_::write(socket, req, write_error);
    boost::beast::flat_buffer buffer;
    http_::response_parser<http_::string_body> parser;
    // No body size limit, so large replies are read whole.
    parser.body_limit(boost::none);
    // After HEAD the parser must not wait for the body bytes that Content-Length announces.
    if (method == "HEAD") parser.skip(true);
    // The throwing overload: a connection closed without any reply fails the test with an
    // exception.
    http_::read(socket, buffer, parser);
    HttpReply reply;
    reply.status = parser.get().result_int();
    for (auto& f : parser.get()) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = std::string(f.value());
    }
    reply.body = parser.get().body();
    return reply;
}

}  // namespace krvn::test
