#pragma once
// Showing a folder in the desktop's file manager, as the shell's default action for folders does.
#include <filesystem>
#include <optional>
#include <string>

namespace krvn::platform {

// Hands `dir` to "xdg-open" without waiting for the file manager: returns once the program has
// run for a short grace period or ended well within it. Nothing on success; the failure text
// ("kind: message") when it could not start or ended with a failure within the grace period.
std::optional<std::string> open_folder(const std::filesystem::path& dir);

}  // namespace krvn::platform
