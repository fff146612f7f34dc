/*
 * Every log write goes through one mutex, so lines from different threads never interleave, and
 * each line is flushed at once.
 */
#include "desktop/app/log.h"

#include <cstdio>
#include <mutex>

namespace krvn {
namespace {
// Function-local statics exist before their first use, even when that use comes from another
// static initializer.
std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}
std::string& line_end() {
    static std::string end = "\n";
    return end;
}
}  // namespace

void set_log_line_end(std::string_view end) {
    std::lock_guard lock(log_mutex());
    line_end() = end;
}

void log_line(std::string_view line) {
    std::lock_guard lock(log_mutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fwrite(line_end().data(), 1, line_end().size(), stdout);
    std::fflush(stdout);
}

LogFn stdout_log() {
    return [](std::string_view line) { log_line(line); };
}

}  // namespace krvn
