#pragma once
// The page's side of the shared frame buffer, for the frame writer tool, tests and benchmarks:
// writes frames following the writer's duties (slots in turn, pixels, header fields, seq last
// with release order) and draws a test pattern whose every pixel can be checked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "desktop/bridge/frame_header.h"
#include "desktop/bridge/layout.h"

namespace krvn::tools {

struct Rgb {
    std::uint8_t r, g, b;
};

// Frame n's colour at (x, y): every frame and every pixel of a row differ, so a reader that takes
// the wrong frame, slot, row or channel order shows in the pixels.
inline Rgb pattern_pixel(std::uint32_t n, std::uint32_t x, std::uint32_t y) {
    return {static_cast<std::uint8_t>(x * 7 + n * 13), static_cast<std::uint8_t>(y * 5 + n * 3),
            static_cast<std::uint8_t>(x + y + n * 29)};
}

struct FrameSpec {
    std::uint32_t width = 640, height = 480;
    std::string format = "RGBA";  // written as given, so lower case can be tried
    std::uint32_t stride = 0;     // 0: packed rows
};

class FrameSource {
  public:
    // On a buffer that already holds a published frame, the first slot written is the one after
    // that frame's, so the newest frame is never the one being overwritten.
    FrameSource(std::span<std::byte> memory, int slots, std::size_t slot_size)
        : mem_(memory), slots_(slots), slot_size_(slot_size) {
        const std::uint32_t newest = bridge::load_header_fields(mem_.data()).slot;
        if (current_seq() != 0 && newest < static_cast<std::uint32_t>(slots_))
            next_slot_ = (newest + 1) % static_cast<std::uint32_t>(slots_);
    }

    std::size_t row_distance(const FrameSpec& f) const {
        return f.stride ? f.stride : std::size_t(4) * f.width;
    }
    std::size_t frame_bytes(const FrameSpec& f) const {
        return row_distance(f) * (f.height - 1) + std::size_t(4) * f.width;
    }
    bool fits(const FrameSpec& f) const { return f.width && f.height && frame_bytes(f) <= slot_size_; }

    // Writes frame n with the given seq; false (nothing written) when the frame does not fit a slot.
    bool write(const FrameSpec& f, std::uint32_t n, std::uint32_t seq, double ts = 0.0) {
        if (!fits(f)) return false;
        const std::uint32_t slot = next_slot_;
        next_slot_ = (next_slot_ + 1) % static_cast<std::uint32_t>(slots_);
        draw(f, n, slot_data(slot));
        bridge::FrameHeader h;
        h.width = f.width;
        h.height = f.height;
        h.size = static_cast<std::uint32_t>(frame_bytes(f));
        h.slot = slot;
        h.stride = f.stride;
        std::memcpy(h.fmt.data(), f.format.data(), std::min<std::size_t>(f.format.size(), 8));
        bridge::store_header_fields(mem_.data(), h, ts);
        bridge::store_seq(mem_.data(), seq);
        return true;
    }

    std::uint32_t current_seq() const { return bridge::load_seq(mem_.data()); }
    std::byte* slot_data(std::uint32_t slot) { return mem_.data() + bridge::HEADER + slot * slot_size_; }

  private:
    void draw(const FrameSpec& f, std::uint32_t n, std::byte* dst) {
        const bool bgr_order = (f.format[0] | 0x20) == 'b';
        const std::size_t stride = row_distance(f);
        for (std::uint32_t y = 0; y < f.height; ++y) {
            auto* row = reinterpret_cast<std::uint8_t*>(dst + y * stride);
            for (std::uint32_t x = 0; x < f.width; ++x) {
                const Rgb c = pattern_pixel(n, x, y);
                row[4 * x + 0] = bgr_order ? c.b : c.r;
                row[4 * x + 1] = c.g;
                row[4 * x + 2] = bgr_order ? c.r : c.b;
                row[4 * x + 3] = 0xFF;
            }
        }
    }

    std::span<std::byte> mem_;
    int slots_;
    std::size_t slot_size_;
    std::uint32_t next_slot_ = 0;
};

}  // namespace krvn::tools
