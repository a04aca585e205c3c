/*
 * Converts text and integers to the byte order EVTX stores, independent of the host's own.
 * Malformed UTF-8 sequences end in a WriterError, not in replacement characters.
 */
#include "evtx_bytes.h"

#include "evtx_writer.h"

namespace evtx_writer {

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a continuation byte.
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) throw WriterError("text is not UTF-8");
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
    for (std::size_t k = 1; k < len; ++k) {
      auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont >> 6) != 2) throw WriterError("text is not UTF-8");
      c = (c << 6) | (cont & 0x3f);
    }
    i += len;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
      c -= 0x10000;
      out.push_back(char16_t(0xd800 + (c >> 10)));
      out.push_back(char16_t(0xdc00 + (c & 0x3ff)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

std::string utf16_bytes(const std::u16string& s) {
  std::string out(s.size() * 2, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) {
    out[2 * i] = char(s[i] & 0xff);
    out[2 * i + 1] = char(s[i] >> 8);
  }
  return out;
}

std::string le_bytes(std::uint64_t v, std::size_t size) {
  std::string out(size, '\0');
  // `size` must not exceed 8, as a shift by 64 or more is undefined. 0x1234 in 2 bytes gives 34
  // 12.
  for (std::size_t i = 0; i < size; ++i) out[i] = char((v >> (8 * i)) & 0xff);
  return out;
}

}  // namespace evtx_writer
