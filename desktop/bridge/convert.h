#pragma once
// Conversion of one 4-byte frame in the shared buffer to a BGR image. The frame is viewed in
// place; the colour conversion makes the only copy.
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <string_view>

namespace krvn::bridge {

struct Converted {
    cv::Mat bgr;        // empty on failure
    std::string error;  // the reader's failure text when bgr is empty
};

// `frame` holds `size` bytes; `stride` is the row distance already resolved (never 0 here).
Converted convert_to_bgr(const std::byte* frame, std::uint64_t size, std::uint32_t width,
                         std::uint32_t height, std::string_view format, std::uint64_t stride);

// Python-style repr of a text, as the unsupported-format message shows it.
std::string quoted_repr(std::string_view text);

}  // namespace krvn::bridge
