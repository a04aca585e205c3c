// One bare pass of expat over a file, read the way the audit-log reader reads it (256 KiB at
// a time, namespace processing on): the yardstick that the benchmarks compare the service to.
#pragma once

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace bench {

inline void XMLCALL no_start(void*, const XML_Char*, const XML_Char**) {}
inline void XMLCALL no_end(void*, const XML_Char*) {}
inline void XMLCALL no_text(void*, const XML_Char*, int) {}

// Parses `path` with `start` called for each element start (no_start for none).
inline void expat_pass(const std::string& path, XML_StartElementHandler start = no_start,
                       void* user_data = nullptr) {
  constexpr std::size_t CHUNK = 256 * 1024;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, '\x01'), XML_ParserFree);
  XML_SetUserData(parser.get(), user_data);
  XML_SetElementHandler(parser.get(), start, no_end);
  XML_SetCharacterDataHandler(parser.get(), no_text);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  for (;;) {
    void* buffer = XML_GetBuffer(parser.get(), CHUNK);
    ssize_t n = ::read(fd, buffer, CHUNK);
    if (n < 0) throw std::runtime_error("cannot read " + path);
    if (XML_ParseBuffer(parser.get(), static_cast<int>(n), n == 0) != XML_STATUS_OK) {
      throw std::runtime_error(XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    if (n == 0) break;
  }
}

}  // namespace bench
