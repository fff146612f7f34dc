#pragma once
// The virtual camera library on this machine: the "unitycapture" and "obs" backends drive V4L2
// loopback output devices. Our device is the one whose sysfs name contains "RO zidad", OBS's the
// one named "OBS Virtual Camera". Devices are looked up under $KRVN_SYSFS_ROOT (default /sys) and
// opened under $KRVN_DEV_ROOT (default /dev), so tests can present a regular file or a FIFO as the
// device and read back the raw frames that reach it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace krvn::platform {

enum class VcamPixelFormat { BGR, RGB };

// An open output device. write() takes one contiguous frame of exactly the open size in BGR order
// and returns the failure text, or nothing when the whole frame reached the device.
class VcamDevice {
  public:
    virtual ~VcamDevice() = default;
    virtual std::string device_name() const = 0;
    virtual std::optional<std::string> write(const std::uint8_t* bgr, std::size_t bytes) = 0;
    virtual void close() = 0;
};

struct VcamOpenResult {
    std::unique_ptr<VcamDevice> device;  // empty on failure
    std::string error;
};

// False when this build has no virtual camera library at all.
bool vcam_library_available();

// Opens the backend's device for frames of width x height. Without a format the library's default
// (RGB) is used. The reported device name is cut short the way the Windows filter cuts it.
VcamOpenResult vcam_open(std::string_view backend, int width, int height, int fps,
                         std::optional<VcamPixelFormat> format = std::nullopt);

}  // namespace krvn::platform
