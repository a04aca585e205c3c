// What the grammar of binary XML (binxml.cpp) and the rendering of its typed values
// (binxml_values.cpp) share: the format's tokens and value types, little-endian reads, and the
// cursor that checks every read of a record against the end of its stretch.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include "auditlog/binxml.h"

namespace binxml::detail {

// Tokens; the 0x40 bit marks "more of the same follows" or "has attributes".
inline constexpr std::uint8_t T_EOF = 0x00;
inline constexpr std::uint8_t T_OPEN_START = 0x01;
inline constexpr std::uint8_t T_CLOSE_START = 0x02;
inline constexpr std::uint8_t T_CLOSE_EMPTY = 0x03;
inline constexpr std::uint8_t T_END_ELEMENT = 0x04;
inline constexpr std::uint8_t T_VALUE = 0x05;
inline constexpr std::uint8_t T_ATTRIBUTE = 0x06;
inline constexpr std::uint8_t T_CDATA = 0x07;
inline constexpr std::uint8_t T_CHAR_REF = 0x08;
inline constexpr std::uint8_t T_ENTITY_REF = 0x09;
inline constexpr std::uint8_t T_PI_TARGET = 0x0a;
inline constexpr std::uint8_t T_PI_DATA = 0x0b;
inline constexpr std::uint8_t T_TEMPLATE_INSTANCE = 0x0c;
inline constexpr std::uint8_t T_NORMAL_SUBSTITUTION = 0x0d;
inline constexpr std::uint8_t T_OPTIONAL_SUBSTITUTION = 0x0e;
inline constexpr std::uint8_t T_FRAGMENT_HEADER = 0x0f;
inline constexpr std::uint8_t MORE = 0x40;

inline std::uint8_t base(std::uint8_t token) { return token & std::uint8_t(~MORE); }

inline bool is_value_token(std::uint8_t token) {
  switch (base(token)) {
    case T_VALUE:
    case T_CDATA:
    case T_CHAR_REF:
    case T_ENTITY_REF:
    case T_NORMAL_SUBSTITUTION:
    case T_OPTIONAL_SUBSTITUTION:
      return true;
    default:
      return false;
  }
}

// Value types; 0x80 marks an array of the type.
inline constexpr std::uint8_t V_NULL = 0x00;
inline constexpr std::uint8_t V_STRING = 0x01;
inline constexpr std::uint8_t V_ANSI_STRING = 0x02;
inline constexpr std::uint8_t V_INT8 = 0x03;
inline constexpr std::uint8_t V_UINT8 = 0x04;
inline constexpr std::uint8_t V_INT16 = 0x05;
inline constexpr std::uint8_t V_UINT16 = 0x06;
inline constexpr std::uint8_t V_INT32 = 0x07;
inline constexpr std::uint8_t V_UINT32 = 0x08;
inline constexpr std::uint8_t V_INT64 = 0x09;
inline constexpr std::uint8_t V_UINT64 = 0x0a;
inline constexpr std::uint8_t V_REAL32 = 0x0b;
inline constexpr std::uint8_t V_REAL64 = 0x0c;
inline constexpr std::uint8_t V_BOOL = 0x0d;
inline constexpr std::uint8_t V_BINARY = 0x0e;
inline constexpr std::uint8_t V_GUID = 0x0f;
inline constexpr std::uint8_t V_SIZE = 0x10;
inline constexpr std::uint8_t V_FILETIME = 0x11;
inline constexpr std::uint8_t V_SYSTEMTIME = 0x12;
inline constexpr std::uint8_t V_SID = 0x13;
inline constexpr std::uint8_t V_HEX_INT32 = 0x14;
inline constexpr std::uint8_t V_HEX_INT64 = 0x15;
inline constexpr std::uint8_t V_EVT_HANDLE = 0x20;
inline constexpr std::uint8_t V_BINARY_XML = 0x21;
inline constexpr std::uint8_t V_EVT_XML = 0x23;
inline constexpr std::uint8_t V_ARRAY = 0x80;

inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(get16(p)) | std::uint32_t(get16(p + 2)) << 16;
}
inline std::uint64_t get64(const std::uint8_t* p) {
  return std::uint64_t(get32(p)) | std::uint64_t(get32(p + 4)) << 32;
}

// The size of one item of a fixed-size type, or 0 for the others.
inline std::size_t fixed_size(std::uint8_t type) {
  switch (type) {
    case V_INT8:
    case V_UINT8:
      return 1;
    case V_INT16:
    case V_UINT16:
      return 2;
    case V_INT32:
    case V_UINT32:
    case V_REAL32:
    case V_BOOL:
    case V_HEX_INT32:
      return 4;
    case V_INT64:
    case V_UINT64:
    case V_REAL64:
    case V_FILETIME:
    case V_HEX_INT64:
      return 8;
    case V_GUID:
    case V_SYSTEMTIME:
      return 16;
    default:
      return 0;
  }
}

}  // namespace binxml::detail

namespace binxml {

// Reads a stretch of the chunk; every read is checked against the stretch's end.
class Decoder::Cursor {
 public:
  Cursor(const Chunk& chunk, std::uint32_t at, std::uint32_t end)
      : data_(chunk.bytes.data()), at_(at), end_(end) {}

  std::uint32_t at() const { return at_; }
  bool done() const { return at_ >= end_; }
  std::uint8_t peek() const {
    if (at_ >= end_) fail("the binary XML ends too soon");
    return data_[at_];
  }
  const std::uint8_t* take(std::size_t n) {
    if (end_ - at_ < n) fail("a value runs past the end of its record");
    const std::uint8_t* p = data_ + at_;
    at_ += std::uint32_t(n);
    return p;
  }
  std::uint8_t u8() { return *take(1); }
  std::uint16_t u16() { return detail::get16(take(2)); }
  std::uint32_t u32() { return detail::get32(take(4)); }

  [[noreturn]] void fail(std::string_view what) const {
    throw Damaged(fmt::format("{} (chunk offset {})", what, at_));
  }

 private:
  const std::uint8_t* data_;
  std::uint32_t at_;
  std::uint32_t end_;
};

template <typename... Args>
void Decoder::put_format(fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(arena_), format, std::forward<Args>(args)...);
}

}  // namespace binxml
