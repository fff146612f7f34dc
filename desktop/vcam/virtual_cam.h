#pragma once
// The one writer to the system virtual camera. The output size is fixed while a device is open:
// conferencing applications black out when a camera changes resolution, so frames of any other
// size are scaled to it instead.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "desktop/vcam/naming.h"
#include "desktop/vcam/sample_dump.h"

namespace krvn::platform {
class VcamDevice;
}

namespace krvn::vcam {

extern const std::string NO_DRIVER_MSG;

class VirtualCam {
  public:
    VirtualCam(int width, int height, int fps);
    ~VirtualCam();
    VirtualCam(const VirtualCam&) = delete;
    VirtualCam& operator=(const VirtualCam&) = delete;

    // The device's friendly name. Throws std::runtime_error(NO_DRIVER_MSG) when no backend opens.
    std::string open();
    // An 8-bit BGR image of any size; true when the frame reached the device.
    bool send(const cv::Mat& bgr);
    void close();
    // Ignored while a device is open.
    void set_size(int width, int height);

    bool opened() const { return opened_.load(std::memory_order_acquire); }
    int width() const { return width_.load(); }
    int height() const { return height_.load(); }
    int fps() const { return fps_; }
    std::uint64_t frames() const { return frames_.load(); }
    std::optional<std::string> backend() const;
    std::optional<std::string> device() const;
    std::optional<std::string> last_error() const;

    // False while a dump is still collecting.
    bool dump_start(const std::filesystem::path& dir, int count = 30, int every = 3);
    nlohmann::ordered_json dump_status() const;

  private:
    std::atomic<int> width_, height_;
    const int fps_;
    mutable std::mutex lock_;  // opening, each device write, closing
    std::unique_ptr<platform::VcamDevice> cam_;
    std::atomic<bool> opened_{false};
    std::optional<std::string> backend_, device_, last_error_;
    std::atomic<std::uint64_t> frames_{0};
    SampleDump dump_;
};

}  // namespace krvn::vcam
