#pragma once
// Names of camera devices: recognising known virtual cameras, listing the system's cameras, and
// turning the (possibly cut short) name the camera library reports into the name users see.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvn::vcam {

extern const std::string OUR_CAM_NAME;  // "RO zidad"
extern const std::string OBS_CAM_NAME;  // "OBS Virtual Camera"
extern const std::string VIRTUAL_RE;    // matched case-insensitively, anywhere in the name

// An absent name counts as empty text.
bool is_virtual(std::optional<std::string_view> name);

struct CameraEntry {
    int index;  // position in the system's enumeration, counting devices left out of the list
    std::string name;
};

// Empty when the enumeration fails.
std::vector<CameraEntry> list_cameras(bool include_virtual = false);

std::string friendly_device_name(std::string_view backend, std::string_view raw);

}  // namespace krvn::vcam
