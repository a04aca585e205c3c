// libFuzzer target for the audit-log reader. Each input is written to a file and read with
// process_xml_data, with and without a watermark, and once more in a time zone that does not
// exist; the rows and log lines must equal those of a plain walk over the whole tree of the
// same document. Any difference aborts, as does a
// sanitizer report. Built and run by scripts/fuzz.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "auditlog/reader_testing.h"
#include "auditlog/whole_tree_walk.h"
#include "common/log.h"

namespace {

std::string g_path;

void write_input(const std::uint8_t* data, std::size_t size) {
  int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void print(const char* title, const std::vector<std::string>& lines) {
  std::fprintf(stderr, "%s:\n", title);
  for (const auto& l : lines) std::fprintf(stderr, "  %s\n", l.c_str());
}

// Where expat reports a syntax error, and sometimes which one, depends on the pieces it was
// given: compare only that the file was found malformed. Tracebacks are left out too.
std::vector<std::string> comparable(std::vector<std::string> lines) {
  const std::string prefix = "ERROR - Error parsing XML file " + g_path + ": ";
  for (auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) {
      l = prefix + "...";
    } else {
      l = l.substr(0, l.find('\n'));
    }
  }
  return lines;
}

void check(std::string_view document, std::optional<events::Timestamp> watermark,
           std::size_t chunk_size, const char* tz) {
  static const auditlog::EventProcessor processor;
  ::setenv("TZ", tz, 1);
  logging::ScopedSink sink;
  auto rows =
      auditlog::process_xml_data(g_path, auditlog::NAMESPACE, processor, watermark, chunk_size);
  auto lines = comparable(sink.lines());
  auto want = whole_tree::walk(document, g_path, auditlog::NAMESPACE, processor, watermark);
  auto got_rows = whole_tree::describe(rows);
  auto want_rows = whole_tree::describe(want.rows);
  want.lines = comparable(std::move(want.lines));
  if (lines != want.lines || got_rows != want_rows) {
    print("streaming lines", lines);
    print("whole-tree lines", want.lines);
    print("streaming rows", got_rows);
    print("whole-tree rows", want_rows);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader logs to standard output; libFuzzer reports on standard error.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  const char* dir = std::getenv("TMPDIR");
  g_path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/reader_fuzz." +
           std::to_string(::getpid()) + ".xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_input(data, size);
  std::string_view document(reinterpret_cast<const char*>(data), size);
  static const auto watermark = [] {
    auditlog::LocalZone zone;
    return *auditlog::parse_event_time("2026-01-01T12:00:00Z", zone);
  }();
  // Reading pieces of 1 to 64 bytes, so that piece boundaries fall inside names, texts and
  // references; the size depends on the input only, so every finding can be replayed.
  std::size_t chunk_size = 1 + (size == 0 ? 0 : data[size / 2] % 64);
  check(document, watermark, chunk_size, "Europe/Berlin");
  check(document, std::nullopt, chunk_size, "Europe/Berlin");
  // No zone to read local times in: the walk ends at the first event that has one.
  check(document, watermark, chunk_size, "Nowhere/Atlantis");
  return 0;
}
