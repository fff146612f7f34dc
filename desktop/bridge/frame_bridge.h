#pragma once
// Host side of the shared frame buffer: the page writes decoded frames into slots and publishes
// each with a sequence number stored last; the reader thread "krvn-bridge" takes only the newest
// complete frame, converts it to BGR and hands it to the virtual camera.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "desktop/app/log.h"
#include "desktop/bridge/layout.h"

namespace krvn::platform {
class SharedBuffer;
class SharedBufferHost;
}  // namespace krvn::platform

namespace krvn::vcam {
class VirtualCam;
}

namespace krvn::bridge {

// Seconds on a monotonic clock; replaceable so frame-rate tests need no sleeps.
using MonotonicClock = std::function<double()>;

// Points inside read_latest at which a test acts as a page writing at the worst moment: between
// reading the header fields and re-reading seq, and between conversion and the torn test.
struct RaceHooks {
    std::function<void()> after_header_fields;
    std::function<void()> after_convert;
};

class FrameBridge {
  public:
    FrameBridge(vcam::VirtualCam* vcam, int slots = SLOTS, int max_w = 1920, int max_h = 1080,
                LogFn log = stdout_log());
    ~FrameBridge();
    FrameBridge(const FrameBridge&) = delete;
    FrameBridge& operator=(const FrameBridge&) = delete;

    // Creates the shared buffer once through the web view.
    bool attach(platform::SharedBufferHost& host);
    // Uses caller-owned memory of at least size() bytes, 4-byte aligned; it must stay valid until
    // the reader has ended (status "running" false).
    bool attach_memory(std::span<std::byte> memory);
    nlohmann::ordered_json layout() const;
    bool post(platform::SharedBufferHost& host);

    void start();
    // Ends the reader, then releases the buffer. A reader that does not end within wait_s keeps
    // the buffer it reads from and releases it itself when it finally ends.
    void stop(double wait_s = 2.0);
    void notify();

    // Takes the newest frame, if any, and sends it; true when it reached the virtual camera.
    bool read_latest();

    nlohmann::ordered_json status() const;
    std::string error() const;
    void set_error(std::string text);
    std::int64_t posted() const;

    int slots() const;
    std::size_t slot_size() const;
    std::size_t size() const;

    // Both only before start().
    void set_clock(MonotonicClock clock);
    void set_race_hooks(RaceHooks hooks);

  private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace krvn::bridge
