#pragma once
// Showing a folder in the desktop's file manager, as the shell's default action for folders does.
#include <filesystem>
#include <optional>
#include <string>

namespace krvn::platform {

// Hands `dir` to "xdg-open" and returns once that program has started, without waiting for the
// file manager. Nothing on success; the failure text ("kind: message") when it could not start.
std::optional<std::string> open_folder(const std::filesystem::path& dir);

}  // namespace krvn::platform
