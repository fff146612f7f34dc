/*
 * Spawns a program with posix_spawnp and waits a bounded time for it, then turns its wait status
 * into an exit code. run_elevated sets up the child's standard input, descriptors and signal
 * state; wait_with_limit then checks waitpid until the child ends or the time runs out. On a
 * timeout, a detached thread reaps the child later, so it never stays a zombie.
 */
#include "platform/elevated.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

extern char** environ;

namespace krvn::platform {
namespace {

int exit_code_of(int status) {
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Shell convention: a child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for `pid` to end, at most `limit`. True with the status when it ended.
bool wait_with_limit(pid_t pid, std::chrono::milliseconds limit, int& status) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // A pidfd lets poll() wake at the child's end instead of at the next tick.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // waitpid is checked before each wait, so a child that has already ended returns at once,
        // and any wake-up from the pidfd or the timer loops back here.
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {  // reaped elsewhere: it has ended, its code is lost
            status = -1;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // left is rounded down to whole milliseconds, so less than 1 ms remaining counts as
        // expired.
        if (left.count() <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            return false;
        }
        if (pidfd >= 0) {
            // Each poll lasts at most 1 s; an early or interrupted wake-up just rechecks waitpid.
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            // Without a pidfd, because the open failed, the loop checks every 20 ms.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return true;
}

}  // namespace

ElevatedResult run_elevated(const std::string& program, const std::string& parameters,
                            std::chrono::milliseconds limit) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Sockets and files of ours must not live on in a registration that outlasts us.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    // An empty mask and default handlers for these signals stop signals that we block or ignore
    // from carrying over into the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string file = program, params = parameters;
    // parameters is passed as one argv element and not split on spaces: "a b" reaches the program
    // as a single argument.
    char* argv[] = {file.data(), params.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, file.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "启动失败(%d)", rc);
        // rc is the error number that posix_spawnp returns, placed into the text.
        return std::string(text);
    }

    int status = 0;
    if (!wait_with_limit(pid, limit, status)) {
        // The timed-out child keeps running; this thread blocks until it ends and then reaps it.
        std::thread([pid] {
            int ignored;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return STILL_ACTIVE;
    }
    return exit_code_of(status);
}

}  // namespace krvn::platform
