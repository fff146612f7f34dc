/*
 * Opens the first backend in BACKENDS that yields a device and writes fixed-size BGR frames to it.
 * lock_ guards the device pointer and the name and error fields, while opened_, the size and the
 * frame count are atomics read without it. send scales each frame to the open size, writes it
 * under the lock, then offers it to the sample dump.
 */
#include "desktop/vcam/virtual_cam.h"

#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "platform/vcam_library.h"

namespace krvn::vcam {

const std::string NO_DRIVER_MSG =
    "没有找到虚拟摄像头驱动。\n"
    "正常情况下安装包已自动装好，若出现此提示，请在开始菜单里运行「修复虚拟摄像头」，或用管理员身份重新安装一"
    "次本软件。";

namespace {
// open tries unitycapture before obs and stops at the first that yields a device.
constexpr const char* BACKENDS[] = {"unitycapture", "obs"};
}

VirtualCam::VirtualCam(int width, int height, int fps) : width_(width), height_(height), fps_(fps) {}

VirtualCam::~VirtualCam() { close(); }

std::string VirtualCam::open() {
    if (!platform::vcam_library_available()) throw std::runtime_error(NO_DRIVER_MSG);
    std::lock_guard g(lock_);
    // Already open: returns the stored name without reopening, so repeated calls leave the device
    // as it is.
    if (cam_) return *device_;
    for (const char* backend : BACKENDS) {
        auto r = platform::vcam_open(backend, width_, height_, fps_, platform::VcamPixelFormat::BGR);
        if (!r.device) continue;
        std::string raw = r.device->device_name();
        cam_ = std::move(r.device);
        backend_ = backend;
        // The library's name may be cut short; friendly_device_name looks for the full name in the
        // system's camera list.
        device_ = friendly_device_name(backend, raw);
        last_error_.reset();
        opened_.store(true, std::memory_order_release);
        return *device_;
    }
    last_error_ = NO_DRIVER_MSG;
    throw std::runtime_error(NO_DRIVER_MSG);
}

bool VirtualCam::send(const cv::Mat& bgr) {
    if (!opened()) return false;
    if (bgr.type() != CV_8UC3) throw std::invalid_argument("VirtualCam::send needs an 8-bit BGR image");
    const int w = width_, h = height_;
    cv::Mat frame = bgr;
    // For example, a 1920x1080 input with a 1280x720 device is resized into frame, which then
    // holds new pixels while bgr is left untouched.
    if (frame.cols != w || frame.rows != h) cv::resize(bgr, frame, cv::Size(w, h));
    // write takes one contiguous buffer of total*elemSize bytes (1280*720*3 for 1280x720), so a
    // view with row padding is copied first.
    if (!frame.isContinuous()) frame = frame.clone();
    {
        std::lock_guard g(lock_);
        if (!cam_) return false;
        auto err = cam_->write(frame.data, frame.total() * frame.elemSize());
        if (err) {
            last_error_ = std::move(*err);
            return false;
        }
    }
    frames_.fetch_add(1);
    // The dump is offered the frame outside lock_; it has its own mutex.
    dump_.tick(frame);
    return true;
}

void VirtualCam::close() {
    std::lock_guard g(lock_);
    if (!cam_) return;
    cam_->close();
    cam_.reset();
    opened_.store(false, std::memory_order_release);
}

void VirtualCam::set_size(int width, int height) {
    std::lock_guard g(lock_);
    // Ignored while a device is open, so the device keeps the resolution it opened with.
    if (cam_) return;
    width_ = width;
    height_ = height;
}

std::optional<std::string> VirtualCam::backend() const {
    std::lock_guard g(lock_);
    return backend_;
}

std::optional<std::string> VirtualCam::device() const {
    std::lock_guard g(lock_);
    return device_;
}

std::optional<std::string> VirtualCam::last_error() const {
    std::lock_guard g(lock_);
    return last_error_;
}

bool VirtualCam::dump_start(const std::filesystem::path& dir, int count, int every) {
    return dump_.start(dir, count, every);
}

nlohmann::ordered_json VirtualCam::dump_status() const { return dump_.status(); }

}  // namespace krvn::vcam
