/*
 * Loads and stores the fields of the shared frame header at their fixed offsets, turning each
 * number to or from little-endian. Readers take seq with acquire ordering and every other field
 * relaxed; writers store the fields relaxed and then seq with release ordering, so a reader that
 * sees a new seq also sees the fields stored before it. The format bytes travel unswapped, and
 * format_text turns them into text.
 */
#include "desktop/bridge/frame_header.h"

#include <bit>
#include <cstring>

#include "desktop/bridge/layout.h"

namespace krvn::bridge {
namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// The same swap serves both directions, so put also calls from_le to turn a native value into
// little-endian.
std::uint32_t from_le(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(v);
    return v;
}

const std::uint32_t* word(const std::byte* mem, std::size_t off) {
    return reinterpret_cast<const std::uint32_t*>(mem + off);
}

std::uint32_t* word(std::byte* mem, std::size_t off) { return reinterpret_cast<std::uint32_t*>(mem + off); }

std::uint32_t relaxed(const std::byte* mem, std::size_t off) {
    return from_le(__atomic_load_n(word(mem, off), __ATOMIC_RELAXED));
}

void put(std::byte* mem, std::size_t off, std::uint32_t v) {
    __atomic_store_n(word(mem, off), from_le(v), __ATOMIC_RELAXED);
}

}  // namespace

std::uint32_t load_seq(const std::byte* mem) {
    return from_le(__atomic_load_n(word(mem, OFF_SEQ), __ATOMIC_ACQUIRE));
}

FrameHeader load_header_fields(const std::byte* mem) {
    FrameHeader h;
    h.width = relaxed(mem, OFF_WIDTH);
    h.height = relaxed(mem, OFF_HEIGHT);
    h.size = relaxed(mem, OFF_SIZE);
    h.slot = relaxed(mem, OFF_SLOT);
    h.stride = relaxed(mem, OFF_STRIDE);
    // The format is raw bytes: copy the two words as they lie in memory.
    std::uint32_t f0 = __atomic_load_n(word(mem, OFF_FMT), __ATOMIC_RELAXED);
    std::uint32_t f1 = __atomic_load_n(word(mem, OFF_FMT + 4), __ATOMIC_RELAXED);
    std::memcpy(h.fmt.data(), &f0, 4);
    std::memcpy(h.fmt.data() + 4, &f1, 4);
    return h;
}

std::string format_text(const std::array<char, 8>& raw) {
    std::size_t n = raw.size();
    while (n > 0 && raw[n - 1] == '\0') --n;
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(raw[i]);
        // Whatever bytes the page wrote, the result stays valid UTF-8.
        if (c > 127)
            out += "\xEF\xBF\xBD";
        else
            out += static_cast<char>(c);
    }
    return out;
}

void store_header_fields(std::byte* mem, const FrameHeader& h, double ts) {
    put(mem, OFF_WIDTH, h.width);
    put(mem, OFF_HEIGHT, h.height);
    put(mem, OFF_SIZE, h.size);
    put(mem, OFF_SLOT, h.slot);
    put(mem, OFF_STRIDE, h.stride);
    std::uint32_t f[2];
    std::memcpy(f, h.fmt.data(), 8);
    __atomic_store_n(word(mem, OFF_FMT), f[0], __ATOMIC_RELAXED);
    __atomic_store_n(word(mem, OFF_FMT + 4), f[1], __ATOMIC_RELAXED);
    // The timestamp goes in as the raw bits of the double, little-endian like the other numbers.
    std::uint64_t bits = std::bit_cast<std::uint64_t>(ts);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(mem + OFF_TS), bits, __ATOMIC_RELAXED);
}

// Call this only after store_header_fields: the release store is what makes those relaxed field
// stores visible to a reader's acquire load of seq.
void store_seq(std::byte* mem, std::uint32_t seq) {
    __atomic_store_n(word(mem, OFF_SEQ), from_le(seq), __ATOMIC_RELEASE);
}

}  // namespace krvn::bridge
