/*
 * Lists V4L2 devices from sysfs. Each class/video4linux entry named videoN yields its number and
 * the first line of its name file, and the list is sorted by number because directory order is
 * unspecified. Both roots come from environment variables, so another directory tree can be used
 * in place of /sys and /dev.
 */
#include "platform/video_devices.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace krvn::platform {
namespace {

// An unset or empty variable falls back to the default.
std::filesystem::path env_path(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    return (v && *v) ? std::filesystem::path(v) : std::filesystem::path(fallback);
}

// N of "videoN", or -1 for any other entry.
int video_number(const std::string& entry) {
    static constexpr std::string_view prefix = "video";
    // At least one digit must follow the prefix: "video" and "video1a" give -1, while "video12"
    // gives 12.
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return -1;
    int n = 0;
    for (std::size_t i = prefix.size(); i < entry.size(); ++i) {
        char c = entry[i];
        // The bound is checked before each new digit is added, so n stays far below the int limit.
        if (c < '0' || c > '9' || n > 100000) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string read_name(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string name;
    // Only the first line is kept; a file that cannot be read gives an empty name.
    std::getline(in, name);
    while (!name.empty() && (name.back() == '\r' || name.back() == '\n')) name.pop_back();
    return name;
}

}  // namespace

std::filesystem::path sysfs_root() { return env_path("KRVN_SYSFS_ROOT", "/sys"); }
std::filesystem::path dev_root() { return env_path("KRVN_DEV_ROOT", "/dev"); }

std::optional<std::vector<VideoDevice>> video_devices(std::error_code* failure) {
    const auto dir = sysfs_root() / "class" / "video4linux";
    std::error_code ec;
    auto failed = [&] {
        if (failure) *failure = ec;
        return std::nullopt;
    };
    // A missing directory means there are no devices, but a failure to check for it is reported as
    // a failure.
    if (!std::filesystem::exists(dir, ec)) {
        if (ec) return failed();
        return std::vector<VideoDevice>{};  // no video devices at all
    }
    std::vector<VideoDevice> found;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return failed();
    // Errors surface through ec after each step rather than as exceptions.
    for (; it != end; it.increment(ec)) {
        if (ec) return failed();
        int n = video_number(it->path().filename().string());
        if (n < 0) continue;
        found.push_back({n, read_name(it->path() / "name")});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    return found;
}

std::optional<std::vector<std::string>> video_device_names(std::error_code* failure) {
    auto devices = video_devices(failure);
    if (!devices) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(devices->size());
    for (auto& d : *devices) names.push_back(std::move(d.name));
    return names;
}

}  // namespace krvn::platform
