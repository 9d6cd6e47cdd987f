// The archive layout.
//
//   entry_count   4 bytes, signed, little-endian
//   then entry_count entries, back to back:
//     name_length 1 byte, 0..255
//     name        name_length bytes, no terminator
//     data_size   4 bytes, signed, little-endian
//     data        data_size bytes
//
// No signature, version, checksum or index: an entry is found only by
// walking every entry before it. An empty archive is the 4 bytes 00 00 00 00.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelquor {

inline constexpr std::int64_t kHeaderSize = 4;
// Positions and sizes are signed 32-bit: no archive or stored file reaches
// this many bytes.
inline constexpr std::int64_t kSizeLimit = std::int64_t{1} << 31;

// Bytes an entry occupies around its data: name_length, name, data_size.
inline std::int64_t entry_overhead(std::size_t name_length) {
    return 1 + static_cast<std::int64_t>(name_length) + 4;
}

inline std::int32_t decode_int32(const unsigned char* b) {
    std::uint32_t v = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                      std::uint32_t{b[3]} << 24;
    return static_cast<std::int32_t>(v);
}

inline void encode_int32(std::int32_t v, unsigned char* b) {
    auto u = static_cast<std::uint32_t>(v);
    b[0] = static_cast<unsigned char>(u);
    b[1] = static_cast<unsigned char>(u >> 8);
    b[2] = static_cast<unsigned char>(u >> 16);
    b[3] = static_cast<unsigned char>(u >> 24);
}

// The largest entry count the signed 32-bit field can hold.
inline constexpr std::int64_t kCountLimit = 2147483647;

// The first 255 characters of a path or name.
inline std::string cut_name(std::string_view s) {
    return std::string(s.substr(0, s.size() < 255 ? s.size() : 255));
}

}  // namespace pelquor
