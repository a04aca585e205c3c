// The byte level of EVTX: little-endian integers and UTF-16LE text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace evtx_writer {

// Integers at `p`, little-endian as everywhere in the format.
inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return get16(p) | (std::uint32_t(get16(p + 2)) << 16);
}
inline std::uint64_t get64(const std::uint8_t* p) {
  return get32(p) | (std::uint64_t(get32(p + 4)) << 32);
}

inline void set16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline void set32(std::uint8_t* p, std::uint32_t v) {
  set16(p, std::uint16_t(v));
  set16(p + 2, std::uint16_t(v >> 16));
}
inline void set64(std::uint8_t* p, std::uint64_t v) {
  set32(p, std::uint32_t(v));
  set32(p + 4, std::uint32_t(v >> 32));
}

// UTF-8 to UTF-16 code units (little-endian when stored); throws WriterError on bad UTF-8.
std::u16string to_utf16(std::string_view s);

// The UTF-16LE bytes of `s`.
std::string utf16_bytes(const std::u16string& s);

// The low `size` bytes of `v`, little-endian.
std::string le_bytes(std::uint64_t v, std::size_t size);

}  // namespace evtx_writer
