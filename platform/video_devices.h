#pragma once
// Enumeration of the system's video devices by name, in index order: the names under
// $KRVN_SYSFS_ROOT/class/video4linux/videoN/name (default root /sys), sorted by N.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace krvn::platform {

struct VideoDevice {
    int number;        // N of videoN
    std::string name;  // trailing line end removed
};

std::filesystem::path sysfs_root();
std::filesystem::path dev_root();

// Nothing when the enumeration itself fails (its error in `failure` when given); an empty list
// when the system has no video devices.
std::optional<std::vector<VideoDevice>> video_devices(std::error_code* failure = nullptr);
std::optional<std::vector<std::string>> video_device_names(std::error_code* failure = nullptr);

}  // namespace krvn::platform
