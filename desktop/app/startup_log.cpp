#include "desktop/app/startup_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "desktop/app/log.h"
#include "desktop/config/settings.h"
#include "platform/dialogs.h"
#include "platform/process.h"

namespace krvn::app {

namespace {
std::string start_header() {
    return "===== 启动 " + config::local_time_text("%Y-%m-%d %H:%M:%S") + " =====";
}

bool has_stdout() { return fcntl(STDOUT_FILENO, F_GETFD) != -1; }
}  // namespace

std::optional<std::filesystem::path> setup_logging() {
    auto path = config::config_dir() / "app.log";
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (!file) return std::nullopt;
    std::setvbuf(file, nullptr, _IOLBF, 0);
    std::fprintf(file, "\r\n%s\r\n", start_header().c_str());
    std::fflush(file);
    if (platform::is_packaged_build() || !has_stdout()) {
        // Every later line of the run, log lines and failure reports alike, lands in the file.
        std::fflush(stdout);
        dup2(fileno(file), STDOUT_FILENO);
        dup2(fileno(file), STDERR_FILENO);
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        set_log_line_end("\r\n");
    }
    // The file stays open for the whole run; it is never closed, rotated or truncated.
    return path;
}

void fatal(const std::string& msg, const std::optional<std::filesystem::path>& log_path) {
    std::string text = msg + "\n\n详细信息记录在：\n" + (log_path ? log_path->string() : "(日志不可用)");
    platform::message_box("Korvane · 启动失败", text, platform::MB_ICONERROR);
}

}  // namespace krvn::app
