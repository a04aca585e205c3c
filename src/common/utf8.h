// Well-formed UTF-8, as the log and the checks of command output need it.
#pragma once

#include <cstddef>
#include <string_view>

namespace utf8 {

// The length of the well-formed multi-byte UTF-8 sequence at the start of `text`, with its
// code point; 0 when there is none. Overlong forms, surrogates and code points beyond
// U+10FFFF are not well-formed. An ASCII byte is no multi-byte sequence either.
std::size_t sequence(std::string_view text, char32_t& code_point);

}  // namespace utf8
