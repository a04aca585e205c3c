/*
 * Appends numbers to a caller's string, and escapes, replaces or upper-cases text byte by byte, so
 * UTF-8 sequences pass through escaping and upper-casing unchanged.
 */
#include "gen_text.h"

#include <charconv>

namespace gen {

// Pads but never cuts: at width 3, 42 gives 042 and 12345 stays whole. The largest value has 20
// digits, so the buffer always suffices.
void append_uint(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (int n = int(end - buf); n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

void append_hex(std::string& out, std::uint64_t v, int width) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  // Width 2 of 0xabc gives "bc". A width above 16 would shift by 64 or more, which is undefined.
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(DIGITS[(v >> shift) & 15]);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Resumes after the inserted text, so a `to` containing `from` is not replaced again. An empty
  // `from` would never end.
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

void replace_first(std::string& s, std::string_view from, std::string_view to) {
  if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

}  // namespace gen
