// The substitution values of EVTX records: their binary XML types, and the type that Windows
// gives a value's text where it renders the same text back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace evtx_writer {

// The value types of binary XML that this writer uses.
inline constexpr std::uint8_t TYPE_NULL = 0x00;
inline constexpr std::uint8_t TYPE_STRING = 0x01;
inline constexpr std::uint8_t TYPE_UINT8 = 0x04;
inline constexpr std::uint8_t TYPE_UINT16 = 0x06;
inline constexpr std::uint8_t TYPE_GUID = 0x0f;
inline constexpr std::uint8_t TYPE_FILETIME = 0x11;
inline constexpr std::uint8_t TYPE_SID = 0x13;
inline constexpr std::uint8_t TYPE_HEXINT32 = 0x14;
inline constexpr std::uint8_t TYPE_HEXINT64 = 0x15;

// One substitution value of a record.
struct Value {
  std::uint8_t type;
  std::string bytes;
  bool optional = false;  // an optional substitution (token 0x0e)
};

// `text` as a string value. Throws WriterError when it is not UTF-8 or too long.
Value string_value(std::string_view text);

// Where a value stands: the element it is in (or whose attribute it is) and its two ancestors.
struct Place {
  std::string_view element, parent, grandparent;
  bool in_system() const { return parent == "System" && grandparent == "Event"; }
};

// The value of an element's text as Windows types it, or a string.
Value windows_text_value(const Place& at, std::string_view text);

// The value of the attribute `name` as Windows types it, or a string.
Value windows_attribute_value(const Place& at, std::string_view name, std::string_view text);

}  // namespace evtx_writer
