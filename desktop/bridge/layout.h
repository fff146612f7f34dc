#pragma once
// Byte layout of the shared frame buffer: a 64-byte frame header, then `slots` slots of equal
// size. Every header number is little-endian; seq is published last.
#include <cstddef>

namespace krvn::bridge {

inline constexpr int HEADER = 64;
inline constexpr int SLOTS = 3;
inline constexpr int ALIGN = 4096;

// Header field offsets.
inline constexpr std::size_t OFF_SEQ = 0, OFF_WIDTH = 4, OFF_HEIGHT = 8, OFF_SIZE = 12, OFF_FMT = 16,
                             OFF_TS = 24, OFF_SLOT = 32, OFF_STRIDE = 36;
inline constexpr std::size_t FMT_LEN = 8;

// The 4-byte frame of max_w x max_h, rounded up to ALIGN, plus one ALIGN of room.
std::size_t _slot_size(int max_w, int max_h);

// The frame notification as WebMessageAsJson delivers it: the JSON string literal "__krvn_frame".
inline constexpr const char* FRAME_NOTIFICATION_JSON = "\"__krvn_frame\"";

}  // namespace krvn::bridge
