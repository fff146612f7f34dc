#include "platform/open_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop/app/failure.h"

extern char** environ;

namespace krvn::platform {

namespace {

// The first executable regular file named `name` in PATH; empty when there is none.
std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (true) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

std::string start_failure(int err, const std::string& what) {
    return failure_text(std::system_error(err, std::generic_category(), what));
}

// What the launch reports back over its pipe: the exec's errno, or the program's exit status
// when it ended with a failure during the grace period.
struct Outcome {
    int exec_errno = 0;
    int exit_status = 0;
};

void report_outcome(int fd, Outcome o) {
    while (::write(fd, &o, sizeof o) < 0 && errno == EINTR) {
    }
}

// Closes every descriptor from 3 up except `keep`. Async-signal-safe, for use after fork; without
// close_range (kernels before 5.9) one close per possible descriptor.
void close_all_but(int keep, long max_fd) {
    const bool ranged = (keep <= 3 || ::close_range(3, keep - 1, 0) == 0) && ::close_range(keep + 1, ~0U, 0) == 0;
    if (ranged) return;
    for (long fd = 3; fd < max_fd; ++fd)
        if (fd != keep) ::close(static_cast<int>(fd));
}

// How long the launch watches the program for an early failure (xdg-open finds no handler, the
// folder is refused) before leaving it to run on its own.
constexpr int GRACE_MS = 1500;

// In the middle process: waits up to GRACE_MS for `child` and reports a failed exit.
void watch_early_exit(pid_t child, int fd) {
    const timespec step{0, 20 * 1000 * 1000};
    for (int waited = 0; waited < GRACE_MS; waited += 20) {
        int status = 0;
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) report_outcome(fd, {0, WEXITSTATUS(status)});
            if (WIFSIGNALED(status)) report_outcome(fd, {0, 128 + WTERMSIG(status)});
            return;
        }
        if (done < 0 && errno != EINTR) return;
        ::nanosleep(&step, nullptr);
    }
}

// Starts `argv` as an orphan (double fork), so it is never our child to reap and may outlive us.
// The middle process watches it for a short grace period; the outcome comes back over a pipe,
// and end of file means it started and has not failed so far.
std::optional<std::string> spawn_detached(const std::string& program, std::vector<std::string> args) {
    std::string path = find_on_path(program);
    if (path.empty()) return start_failure(ENOENT, program);

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return start_failure(errno, program);

    // Between fork and exec only async-signal-safe calls: the process has many threads.
    const long max_fd = ::sysconf(_SC_OPEN_MAX);
    pid_t middle = ::fork();
    if (middle == 0) {
        // Our sockets and files must not live on in the file manager (a listening socket would
        // keep the port taken after we exit): only the report pipe goes on, and it closes at exec.
        close_all_but(report[1], max_fd);
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::setsid();
            int devnull = ::open("/dev/null", O_RDONLY);
            if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
            if (devnull > STDERR_FILENO) ::close(devnull);
            ::execve(path.c_str(), argv.data(), environ);
            report_outcome(report[1], {errno, 0});
            ::_exit(127);
        }
        if (grandchild < 0) report_outcome(report[1], {errno, 0});
        else watch_early_exit(grandchild, report[1]);
        ::_exit(0);
    }
    int fork_error = middle < 0 ? errno : 0;
    ::close(report[1]);
    if (fork_error) {
        ::close(report[0]);
        return start_failure(fork_error, program);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    Outcome outcome;
    ssize_t got;
    while ((got = ::read(report[0], &outcome, sizeof outcome)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got != static_cast<ssize_t>(sizeof outcome)) return std::nullopt;
    if (outcome.exec_errno) return start_failure(outcome.exec_errno, program);
    return failure_text(std::runtime_error(program + " 退出码 " + std::to_string(outcome.exit_status)));
}

}  // namespace

std::optional<std::string> open_folder(const std::filesystem::path& dir) {
    return spawn_detached("xdg-open", {"xdg-open", dir.string()});
}

}  // namespace krvn::platform
