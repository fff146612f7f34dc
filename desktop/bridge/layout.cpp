/*
 * Sizes one frame slot from the largest frame, counting negative dimensions as zero.
 */
#include "desktop/bridge/layout.h"

#include <algorithm>
#include <cstdint>

namespace krvn::bridge {

std::size_t _slot_size(int max_w, int max_h) {
    const std::uint64_t w = static_cast<std::uint64_t>(std::max(0, max_w));
    const std::uint64_t h = static_cast<std::uint64_t>(std::max(0, max_h));
    // For 1920x1080 this gives 8,294,400, already a multiple of 4096, so the slot is 8,298,496
    // bytes.
    const std::uint64_t frame = w * h * 4;
    const std::uint64_t rounded = (frame + ALIGN - 1) / ALIGN * ALIGN;
    return static_cast<std::size_t>(rounded + ALIGN);
}

}  // namespace krvn::bridge
