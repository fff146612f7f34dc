#pragma once
// Reading the frame header the page writes while the reader reads. seq is loaded with acquire
// ordering so that every field the writer stored before publishing it is seen; the other fields
// are loaded relaxed, whole, and only trusted once seq has been read again unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace krvn::bridge {

struct FrameHeader {
    std::uint32_t width = 0, height = 0, size = 0, slot = 0, stride = 0;
    std::array<char, 8> fmt{};  // raw bytes as written
};

std::uint32_t load_seq(const std::byte* mem);
FrameHeader load_header_fields(const std::byte* mem);

// The format bytes with trailing NULs removed; bytes above 127 become U+FFFD.
std::string format_text(const std::array<char, 8>& raw);

// Writer side, for tools and tests that play the page: fields first, then seq with release order.
void store_header_fields(std::byte* mem, const FrameHeader& h, double ts);
void store_seq(std::byte* mem, std::uint32_t seq);

}  // namespace krvn::bridge
