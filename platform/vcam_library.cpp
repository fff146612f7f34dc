/*
 * Opens the virtual camera backends as V4L2 loopback output nodes and writes raw frames to them.
 * vcam_open checks its arguments, takes the first matching device from the sorted sysfs list,
 * opens and configures its node under dev_root(), and wraps the descriptor in a LoopbackDevice.
 * The device checks each frame's size, reorders bytes when the format is RGB, and writes the frame
 * whole with SIGPIPE held back. Failures come back as text, not exceptions.
 */
#include "platform/vcam_library.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/video_devices.h"

namespace krvn::platform {
namespace {

constexpr std::string_view OUR_DEVICE_MARK = "RO zidad";
constexpr std::string_view OBS_DEVICE_NAME = "OBS Virtual Camera";

// The Windows filter reports its device under a short name; the stand-in reports the first two
// characters of ours, so callers must recover the listed name as they do there.
constexpr std::size_t REPORTED_NAME_CHARS = 2;

std::string errno_text(const char* what, int err) { return std::string(what) + "：" + std::strerror(err); }

// Steps over whole UTF-8 characters by skipping continuation bytes (top bits 10). For "éab" with
// chars 2, the first step ends at byte 2 and the second at byte 3, giving "éa". A shorter string
// comes back whole.
std::string utf8_prefix(const std::string& s, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size() && n < chars; ++n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

// Returns the first match in device-number order; a failed enumeration reads the same as no
// device.
std::optional<VideoDevice> find_device(std::string_view backend) {
    auto devices = video_devices();
    if (!devices) return std::nullopt;
    for (auto& d : *devices) {
        // Our device matches on a substring of its name, while OBS's must match its name exactly.
        bool ours = d.name.find(OUR_DEVICE_MARK) != std::string::npos;
        if ((backend == "unitycapture" && ours) || (backend == "obs" && d.name == OBS_DEVICE_NAME)) return d;
    }
    return std::nullopt;
}

// Writing to a FIFO whose reader went away raises SIGPIPE, which would end the whole program; the
// signal is held back for the write and a pending one is taken off again.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Records whether a SIGPIPE was already pending before the guard; the destructor then
        // leaves that one in place instead of draining it.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            timespec zero{0, 0};
            // A zero timeout makes sigtimedwait only poll, taking off every SIGPIPE the write
            // raised. This must happen before the old mask returns, or the pending signal would be
            // delivered at that point.
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    sigset_t pipe_, old_;
    bool was_pending_ = false;
};

class LoopbackDevice final : public VcamDevice {
  public:
    LoopbackDevice(int fd, std::string name, int width, int height, VcamPixelFormat format)
        : fd_(fd), name_(std::move(name)), width_(width), height_(height), format_(format) {}
    ~LoopbackDevice() override { close(); }

    std::string device_name() const override { return name_; }

    std::optional<std::string> write(const std::uint8_t* bgr, std::size_t bytes) override {
        if (fd_ < 0) return "设备已关闭";
        // The frame must match the open size exactly: 640x480 needs 921600 bytes. Casting the
        // width first keeps the product in size_t.
        if (bytes != static_cast<std::size_t>(width_) * height_ * 3) return "帧大小与设备不符";
        // RGB devices get a reordered copy in scratch_; BGR frames are written straight from the
        // caller's memory.
        const std::uint8_t* out = format_ == VcamPixelFormat::BGR ? bgr : to_rgb(bgr, bytes);
        SigpipeGuard guard;
        std::size_t done = 0;
        while (done < bytes) {
            ssize_t n = ::write(fd_, out + done, bytes - done);
            // A write interrupted by a signal is retried. A write of zero bytes counts as a
            // failure, so the loop cannot spin forever.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno_text("写入设备失败", errno);
            if (n == 0) return std::string("写入设备失败：设备不再接收数据");
            done += static_cast<std::size_t>(n);  // a partial write goes on from where it stopped
        }
        return std::nullopt;
    }

    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    // Swaps the first and third byte of each pixel, so (10,20,30) becomes (30,20,10). scratch_ is
    // reused, so frames of one size allocate only once.
    const std::uint8_t* to_rgb(const std::uint8_t* bgr, std::size_t bytes) {
        scratch_.resize(bytes);
        for (std::size_t i = 0; i + 2 < bytes; i += 3) {
            scratch_[i] = bgr[i + 2];
            scratch_[i + 1] = bgr[i + 1];
            scratch_[i + 2] = bgr[i];
        }
        return scratch_.data();
    }

    int fd_;
    std::string name_;
    int width_, height_;
    VcamPixelFormat format_;
    std::vector<std::uint8_t> scratch_;
};

std::optional<std::string> set_v4l2_format(int fd, int width, int height, VcamPixelFormat format) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    f.fmt.pix.width = static_cast<__u32>(width);
    f.fmt.pix.height = static_cast<__u32>(height);
    f.fmt.pix.pixelformat = format == VcamPixelFormat::BGR ? V4L2_PIX_FMT_BGR24 : V4L2_PIX_FMT_RGB24;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    // Three bytes per pixel with no padding: a width of 640 gives 1920 bytes per line, and 480
    // lines give 921600 bytes, the size write() insists on.
    f.fmt.pix.bytesperline = static_cast<__u32>(width) * 3;
    f.fmt.pix.sizeimage = f.fmt.pix.bytesperline * static_cast<__u32>(height);
    f.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    if (::ioctl(fd, VIDIOC_S_FMT, &f) != 0) return errno_text("设置设备格式失败", errno);
    return std::nullopt;
}

// The rate only describes the stream to readers; a device that does not take it still works.
void set_v4l2_rate(int fd, int fps) {
    if (fps <= 0) return;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe.numerator = 1;
    parm.parm.output.timeperframe.denominator = static_cast<__u32>(fps);
    ::ioctl(fd, VIDIOC_S_PARM, &parm);
}

// Opens the device node: a character device must accept the V4L2 output format; a FIFO must have
// a reader already (opening never waits for one); a regular file takes the frames appended.
int open_node(const std::string& path, int width, int height, int fps, VcamPixelFormat format,
              std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = errno_text("找不到设备", errno);
        return -1;
    }
    int flags = O_WRONLY | O_CLOEXEC;
    // Regular files get every frame appended. A FIFO is opened non-blocking, so the open fails at
    // once with ENXIO when no reader is present.
    if (S_ISREG(st.st_mode))
        flags |= O_APPEND;
    else if (S_ISFIFO(st.st_mode))
        flags |= O_NONBLOCK;
    else if (!S_ISCHR(st.st_mode)) {
        error = "不是视频设备：" + path;
        return -1;
    }
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        error = errno_text("打开设备失败", errno);
        return -1;
    }
    // Blocking is restored after the open, so writes wait for the reader instead of failing with
    // EAGAIN on a full pipe.
    if (S_ISFIFO(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Only character devices take the V4L2 format and rate; when the format is refused, the
    // descriptor is closed before the error is reported.
    if (S_ISCHR(st.st_mode)) {
        if (auto err = set_v4l2_format(fd, width, height, format)) {
            ::close(fd);
            error = *err;
            return -1;
        }
        set_v4l2_rate(fd, fps);
    }
    return fd;
}

}  // namespace

bool vcam_library_available() { return true; }

VcamOpenResult vcam_open(std::string_view backend, int width, int height, int fps,
                         std::optional<VcamPixelFormat> format) {
    // The arguments are checked before any device lookup, so a bad backend or size never reads
    // sysfs.
    if (backend != "unitycapture" && backend != "obs")
        return {nullptr, "未知的后端：" + std::string(backend)};
    if (width <= 0 || height <= 0) return {nullptr, "输出尺寸无效"};
    auto dev = find_device(backend);
    if (!dev) return {nullptr, "找不到 " + std::string(backend) + " 的设备"};
    VcamPixelFormat fmt = format.value_or(VcamPixelFormat::RGB);
    std::string error;
    // The node is named after the sysfs entry's number: device 3 opens <dev_root>/video3.
    std::string path = (dev_root() / ("video" + std::to_string(dev->number))).string();
    int fd = open_node(path, width, height, fps, fmt, error);
    if (fd < 0) return {nullptr, error};
    // Only the unitycapture name is cut to its first two characters; OBS's device keeps its full
    // name.
    std::string reported =
        backend == "unitycapture" ? utf8_prefix(dev->name, REPORTED_NAME_CHARS) : dev->name;
    return {std::make_unique<LoopbackDevice>(fd, std::move(reported), width, height, fmt), ""};
}

}  // namespace krvn::platform
