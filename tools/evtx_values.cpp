/*
 * Turns the texts of an event into typed binary values, falling back to a UTF-16 string. A text
 * gets a type only if rendering the typed value would give exactly the same text, so typing loses
 * nothing. The children of System are typed by element name, while values elsewhere are recognised
 * by their form alone. The parsers return nullopt for a text that is not theirs, and the two
 * public typing functions then call string_value, which throws if the text is too long.
 */
#include "evtx_values.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "evtx_bytes.h"
#include "evtx_writer.h"

namespace evtx_writer {
namespace {

// `text` as an unsigned decimal without leading zeros, at most `max`.
std::optional<std::uint64_t> plain_decimal(std::string_view text, std::uint64_t max) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > max) return std::nullopt;
  // Formatting the number again catches leading zeros: "007" parses as 7 but prints as "7", while
  // "0" passes.
  if (std::to_string(v) != text) return std::nullopt;
  return v;
}

// `text` as "0x" and lowercase hex digits without leading zeros, as Windows renders HexInt.
std::optional<std::uint64_t> windows_hex(std::string_view text) {
  // At most 16 digits follow the prefix, as many as 64 bits hold.
  if (text.size() < 3 || text.size() > 18 || text.substr(0, 2) != "0x") return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (fmt::format("0x{:x}", v) != text) return std::nullopt;
  return v;
}

// The binary SID of "S-1-<authority>-<sub>..." with an authority below 2^32 (Windows renders
// larger ones in hex) and at most 15 sub-authorities, when that is how Windows renders it.
std::optional<std::string> windows_sid(std::string_view text) {
  if (text.substr(0, 4) != "S-1-") return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::string_view rest = text.substr(4);
  for (;;) {
    auto dash = rest.find('-');
    // Without a further dash, substr takes the whole rest. An empty part, as in "S-1-5-", fails in
    // plain_decimal.
    auto part = plain_decimal(rest.substr(0, dash), 0xffffffff);
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() > 16) return std::nullopt;
  std::string out;
  // The layout is revision, number of sub-authorities, the authority in six big-endian bytes, then
  // each sub-authority in four little-endian bytes. "S-1-5-18" becomes 01 01 00 00 00 00 00 05 12
  // 00 00 00.
  out += char(1);
  out += char(parts.size() - 1);
  for (int shift = 40; shift >= 0; shift -= 8) out += char((parts[0] >> shift) & 0xff);
  for (std::size_t i = 1; i < parts.size(); ++i) out += le_bytes(parts[i], 4);
  return out;
}

// The binary GUID of "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in uppercase hex.
std::optional<std::string> windows_guid(std::string_view text) {
  static constexpr std::string_view PATTERN = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != PATTERN.size()) return std::nullopt;
  // Collects the 32 digits without dashes, so the fields below start at 0, 8, 12 and 16.
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (PATTERN[i] != 'X') {
      if (c != PATTERN[i]) return std::nullopt;
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
      hex += c;
    } else {
      return std::nullopt;
    }
  }
  auto field = [&](std::size_t at, std::size_t digits) {
    std::uint64_t v = 0;
    std::from_chars(hex.data() + at, hex.data() + at + digits, v, 16);
    return v;
  };
  // Data1, Data2 and Data3 little-endian; Data4 byte by byte.
  std::string out = le_bytes(field(0, 8), 4) + le_bytes(field(8, 4), 2) + le_bytes(field(12, 4), 2);
  // {00112233-4455-6677-8899-AABBCCDDEEFF} ends up as 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE
  // FF.
  for (std::size_t i = 16; i < 32; i += 2) out += char(field(i, 2));
  return out;
}

// The typed value of `text` found anywhere in an event: SID, GUID or hex integer.
std::optional<Value> windows_generic(std::string_view text) {
  // The three forms begin with "S", "{" and "0", so at most one can match and their order does not
  // matter.
  if (auto sid = windows_sid(text)) return Value{TYPE_SID, std::move(*sid)};
  if (auto guid = windows_guid(text)) return Value{TYPE_GUID, std::move(*guid)};
  if (auto hex = windows_hex(text)) {
    // The width follows the value: 0xffffffff takes four bytes, 0x100000000 eight.
    if (*hex <= 0xffffffff) return Value{TYPE_HEXINT32, le_bytes(*hex, 4)};
    return Value{TYPE_HEXINT64, le_bytes(*hex, 8)};
  }
  return std::nullopt;
}

}  // namespace

Value string_value(std::string_view text) {
  Value v{TYPE_STRING, utf16_bytes(to_utf16(text))};
  // UTF-16 text has an even number of bytes, so the longest value accepted is 65534 bytes, or
  // 32767 code units.
  if (v.bytes.size() > 0xffff) throw WriterError("a value is longer than 32767 characters");
  return v;
}

Value windows_text_value(const Place& at, std::string_view text) {
  if (at.in_system()) {
    std::optional<Value> v;
    // These elements take only their own type: 4624 becomes the bytes 10 12, while 65536 or "0x10"
    // stays a string.
    if (at.element == "EventID" || at.element == "Task") {
      if (auto n = plain_decimal(text, 0xffff)) v = Value{TYPE_UINT16, le_bytes(*n, 2)};
    } else if (at.element == "Version" || at.element == "Level" || at.element == "Opcode") {
      if (auto n = plain_decimal(text, 0xff)) v = Value{TYPE_UINT8, le_bytes(*n, 1)};
    } else if (at.element == "Keywords") {
      // Eight bytes even for small values, where windows_generic would choose four.
      if (auto n = windows_hex(text)) v = Value{TYPE_HEXINT64, le_bytes(*n, 8)};
    } else {
      v = windows_generic(text);
    }
    return v ? *v : string_value(text);
  }
  if (auto v = windows_generic(text)) return *v;
  return string_value(text);
}

Value windows_attribute_value(const Place& at, std::string_view name, std::string_view text) {
  if (at.in_system() && at.element == "TimeCreated" && name == "SystemTime") {
    auto t = filetime_from_text(text);
    // Only the exact form of render_filetime is typed. "2024-01-01T00:00:00Z" is a valid time but
    // stays a string, because it would come back with nine decimals.
    if (t && render_filetime(*t) == text) return Value{TYPE_FILETIME, le_bytes(*t, 8)};
    return string_value(text);
  }
  if (auto v = windows_generic(text)) return *v;
  return string_value(text);
}

}  // namespace evtx_writer
