/*
 * Converts between UTF-8 and code points, six bits to a continuation byte. sequence checks and
 * decodes one sequence; append encodes one code point without checking it. append_utf16le copies
 * ASCII directly, joins surrogate pairs and replaces lone halves before it calls append, so no
 * surrogate reaches the output.
 */
#include "common/utf8.h"

namespace utf8 {

// `text` must not be empty: its first byte is read before any size check.
std::size_t sequence(std::string_view text, char32_t& code_point) {
  auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte shuts out overlong forms after E0 and surrogates after ED: ED A0
    // would begin U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // The mask keeps the lead byte's payload bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
  code_point = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    auto byte = static_cast<unsigned char>(text[k]);
    if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return 0;
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return length;
}

void append(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xc0 | cp >> 6));
    out.push_back(char(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xe0 | cp >> 12));
    out.push_back(char(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(char(0xf0 | cp >> 18));
    out.push_back(char(0x80 | (cp >> 12 & 0x3f)));
    out.push_back(char(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  }
}

void append_utf16le(const std::uint8_t* p, std::size_t units, std::string& out,
                    std::size_t& replaced) {
  auto unit = [p](std::size_t i) { return char32_t(p[2 * i] | p[2 * i + 1] << 8); };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t u = unit(i);
    if (u < 0x80) {
      if (u == 0) return;
      out.push_back(char(u));
      continue;
    }
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units) {
      char32_t low = unit(i + 1);
      if (low >= 0xdc00 && low <= 0xdfff) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        append(0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00), out);
        ++i;
        continue;
      }
    }
    if (u >= 0xd800 && u <= 0xdfff) {
      ++replaced;
      u = 0xfffd;
    }
    append(u, out);
  }
}

}  // namespace utf8
