/*
 * Matches device names against a fixed pattern of known virtual cameras, filters the platform's
 * enumeration with it, and maps a backend's reported name onto a listed device. list_cameras and
 * friendly_device_name each call platform::video_device_names afresh, so their results reflect the
 * devices present at the time of the call.
 */
#include "desktop/vcam/naming.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "platform/video_devices.h"

namespace krvn::vcam {

const std::string OUR_CAM_NAME = "RO zidad";
const std::string OBS_CAM_NAME = "OBS Virtual Camera";
const std::string VIRTUAL_RE =
    "RO zidad|^AI\\s*\\?+|Unity Video Capture|OBS Virtual Camera|OBS-Camera|DirectShow Softcam|虚拟摄像头";

namespace {

// Compiled once on first use; function-local static initialisation is thread-safe, so concurrent
// callers share one regex.
const std::regex& virtual_re() {
    static const std::regex re(VIRTUAL_RE, std::regex::ECMAScript | std::regex::icase);
    return re;
}

// ASCII case folding is enough: the names compared here differ from the listed ones only there.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool icontains(std::string_view hay, std::string_view needle) {
    return lower(hay).find(lower(needle)) != std::string::npos;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == lower(prefix);
}

}  // namespace

bool is_virtual(std::optional<std::string_view> name) {
    std::string text(name.value_or(std::string_view{}));
    return std::regex_search(text, virtual_re());
}

std::vector<CameraEntry> list_cameras(bool include_virtual) {
    std::vector<CameraEntry> out;
    auto names = platform::video_device_names();
    if (!names) return out;
    for (std::size_t i = 0; i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        if (!include_virtual && is_virtual(name)) continue;
        // The index is i from the full enumeration, so skipped virtual devices leave gaps: for
        // names Webcam, OBS Virtual Camera, USB Cam with include_virtual false, the entries get
        // indices 0 and 2.
        out.push_back({static_cast<int>(i), name});
    }
    return out;
}

std::string friendly_device_name(std::string_view backend, std::string_view raw) {
    // The lookup tries, in order, a case-insensitive substring match on the backend's expected
    // name, then a listed name that starts with raw (which catches a cut-short name), then raw
    // itself, or the expected name when raw is empty.
    const std::string& wanted = backend == "unitycapture" ? OUR_CAM_NAME : OBS_CAM_NAME;
    std::string fallback = raw.empty() ? wanted : std::string(raw);
    auto names = platform::video_device_names();
    if (!names) return fallback;
    for (const auto& name : *names)
        if (icontains(name, wanted)) return name;
    if (!raw.empty())
        for (const auto& name : *names)
            if (istarts_with(name, raw)) return name;
    return fallback;
}

}  // namespace krvn::vcam
