// Well-formed UTF-8, as the log and the checks of command output need it, and UTF-8 made from
// code points and from UTF-16, as EVTX files hold their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8 {

// The length of the well-formed multi-byte UTF-8 sequence at the start of `text`, with its
// code point; 0 when there is none. Overlong forms, surrogates and code points beyond
// U+10FFFF are not well-formed. An ASCII byte is no multi-byte sequence either.
std::size_t sequence(std::string_view text, char32_t& code_point);

// Appends code point `cp` (at most U+10FFFF) to `out` in UTF-8.
void append(char32_t cp, std::string& out);

// Appends the UTF-16LE text of `units` code units at `p` to `out` in UTF-8, up to its first NUL
// unit if it has one. A surrogate that is not half of a pair becomes U+FFFD and is counted in
// `replaced`.
void append_utf16le(const std::uint8_t* p, std::size_t units, std::string& out,
                    std::size_t& replaced);

}  // namespace utf8
