#pragma once
// The settings store: config.json in the per-user settings folder, its defaults, the migration
// of older layouts, atomic saves, and the folders derived from the settings folder.
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace krvn::config {

// The settings record: one ordered JSON object, shared by reference across the program.
using Settings = nlohmann::ordered_json;

inline constexpr const char* APP_NAME = "Korvane";
inline constexpr int CONFIG_VERSION = 9;

const Settings& DEFAULTS();
const std::string (&LEGACY_SERVERS())[3];

// The current local time as text in strftime `format` (names of folders and files, log header).
std::string local_time_text(const char* format);

std::filesystem::path config_dir();
std::filesystem::path config_path();
Settings load();
Settings& save(Settings& cfg);
std::filesystem::path recordings_dir();
std::filesystem::path vcam_dump_dir();
std::filesystem::path vcam_dump_root();
std::pair<int, int> vcam_size(const Settings& cfg);

// `s` with every trailing "/" removed.
std::string strip_trailing_slashes(std::string s);

}  // namespace krvn::config
