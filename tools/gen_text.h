// Text helpers of gen-auditlog, which builds its events by appending to one string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gen {

// `v` in decimal, padded with zeros to `width` digits.
void append_uint(std::string& out, std::uint64_t v, int width = 0);
// The low `width` hex digits of `v`, in lowercase.
void append_hex(std::string& out, std::uint64_t v, int width);
// `text` with &, <, > and " escaped for XML content and attribute values.
std::string xml_escape(std::string_view text);
void replace_all(std::string& s, std::string_view from, std::string_view to);
void replace_first(std::string& s, std::string_view from, std::string_view to);
// ASCII letters only.
std::string to_upper(std::string_view s);

}  // namespace gen
