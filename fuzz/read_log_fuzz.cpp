// libFuzzer target for the positions reader (read_log), read as the ingest reads a log that
// ONTAP writes: the file grows piece by piece, every read goes on from the position the last
// one stored (its prologue and offset), and a read may be cut off at any hand-over, which
// stores nothing of it. Once the whole input is in the file, a last read of the finished file
// ends the run. For a well-formed document the rows stored, in order, must equal those of a
// plain walk over the whole tree, and no read may report damage; for any input every read
// must end, and positions never move back. Any difference aborts, as does a sanitizer
// report. Built and run by scripts/fuzz read-log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "auditlog/log_file.h"
#include "auditlog/reader.h"
#include "auditlog/whole_tree_walk.h"
#include "common/log.h"

namespace {

std::string g_path;

void write_prefix(const std::uint8_t* data, std::size_t size) {
  // Appends, as a writer does: the bytes already there stay (the same inode).
  int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void print(const char* title, const std::vector<std::string>& lines) {
  std::fprintf(stderr, "%s:\n", title);
  for (const auto& l : lines) std::fprintf(stderr, "  %s\n", l.c_str());
}

struct CutOff {};  // a read stopped at a hand-over: nothing of it is stored

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader logs to standard output; libFuzzer reports on standard error.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  ::setenv("TZ", "Europe/Berlin", 1);
  const char* dir = std::getenv("TMPDIR");
  g_path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/read_log_fuzz." +
           std::to_string(::getpid()) + ".xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auditlog::EventProcessor processor;
  std::string_view document(reinterpret_cast<const char*>(data), size);
  // The pieces, cut-offs and read sizes depend on the input only: every finding replays.
  std::minstd_rand random(static_cast<std::uint32_t>(std::hash<std::string_view>{}(document)));
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::optional<events::Timestamp> watermark;
  if (pick(2) == 0) {
    auditlog::LocalZone zone;
    watermark = auditlog::parse_event_time("2026-01-01T12:00:00Z", zone);
  }

  ::unlink(g_path.c_str());
  write_prefix(data, 0);
  logging::ScopedSink sink;
  std::vector<events::EventRow> stored;
  auditlog::Checkpoint position;  // the stored one
  std::size_t damaged = 0;
  std::size_t written = 0;
  for (int reads = 0;; ++reads) {
    bool finished = written == size;
    if (!finished && (reads > 0 || pick(2) == 0)) {
      written = std::min(size, written + 1 + pick(std::max<std::size_t>(size / 4, 1)));
      write_prefix(data, written);
    }
    finished = written == size && pick(3) == 0;
    auditlog::LogFile file(g_path);
    auditlog::ReadRequest request;
    request.offset = position.offset;
    request.prologue = position.prologue;
    request.watermark = watermark;
    request.may_grow = !finished;
    request.batch_rows = 1 + pick(4);
    request.chunk_size = 1 + pick(64);
    std::size_t cut_at = pick(4) == 0 ? pick(6) : SIZE_MAX;  // which hand-over fails
    std::size_t hand_overs = 0;
    try {
      auto report = auditlog::read_log(
          file, auditlog::NAMESPACE, processor, request,
          [&](std::vector<events::EventRow>& rows, const auditlog::Checkpoint& at) {
            if (hand_overs++ == cut_at) throw CutOff{};
            if (at.offset < position.offset || at.offset > file.size()) std::abort();
            for (auto& r : rows) stored.push_back(std::move(r));
            position = at;
          });
      damaged += report.tally.damaged;
      if (finished) break;
    } catch (const CutOff&) {
      // Nothing of this hand-over is stored; the next read goes on from the position.
    } catch (const xml::XmlError&) {
      // Not XML up to its root element (yet): the ingest reads it again from the start.
      if (position.offset != 0) std::abort();
      if (finished) break;
    }
    if (reads > 4 * static_cast<int>(size) + 64) std::abort();  // some read must progress
  }
  ::unlink(g_path.c_str());

  auto want = whole_tree::walk(document, g_path, auditlog::NAMESPACE, processor, watermark);
  for (const auto& l : want.lines) {
    if (l.rfind("ERROR - ", 0) == 0) return 0;  // malformed, or a walk that fails
  }
  auto got_rows = whole_tree::describe(stored);
  auto want_rows = whole_tree::describe(want.rows);
  if (got_rows != want_rows || damaged != 0) {
    std::fprintf(stderr, "damaged stretches: %zu\n", damaged);
    print("reader log", sink.lines());
    print("rows stored", got_rows);
    print("whole-tree rows", want_rows);
    std::abort();
  }
  return 0;
}
