#pragma once
// The log file app.log in the settings folder and the fatal start-up dialog.
#include <filesystem>
#include <optional>
#include <string>

namespace krvn::app {

// Opens app.log for appending and writes the start header. In the packaged build, and when the
// process has no standard output, both outputs are redirected into it. Returns its path, or
// nothing when it cannot be opened. Throws when the settings folder cannot be created.
std::optional<std::filesystem::path> setup_logging();

// The fatal dialog: msg, then where the details are logged.
void fatal(const std::string& msg, const std::optional<std::filesystem::path>& log_path);

}  // namespace krvn::app
