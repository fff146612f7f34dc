#pragma once
// The program's one log: every line goes to standard output and is flushed at once. In the
// packaged build standard output is the log file, whose lines end in CR LF.
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace krvn {

using LogFn = std::function<void(std::string_view)>;

// Writes one finished line (no line end inside `line`) and flushes.
void log_line(std::string_view line);

// Joins the parts with single spaces, as the log's label-and-values lines are written.
template <class... Parts>
void log(const Parts&... parts) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " ") << parts, first = false), ...);
    log_line(out.str());
}

// The log as a line sink for units that take one.
LogFn stdout_log();

// Line end used for every later line: "\r\n" once standard output is the log file.
void set_log_line_end(std::string_view end);

}  // namespace krvn
