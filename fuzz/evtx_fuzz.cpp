// libFuzzer target for the EVTX reader: chunk framing and the binary XML decoder. The input is
// the chunk data of an EVTX file: it is written behind a valid file header and, unless the
// last byte is odd, each chunk's two checksums are set to match its (mutated) bytes, so that
// the walk goes on to the records instead of stopping at a checksum. walk_records must report
// damage rather than fail, and what it passes on must hold together: record offsets that
// ascend inside their chunks, numbers that never go back below the two records before, counts
// that match the summary. Each record is decoded: the decoder throws binxml::Damaged or
// reports a well-nested event whose names and texts are valid UTF-8. The decoder's work and
// output must stay within its budget per chunk, that is in proportion to the input's size; the
// worst ratio of work to input bytes seen so far is printed as it grows. Anything else aborts.
// Built and run by scripts/fuzz-evtx.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auditlog/binxml.h"
#include "auditlog/evtx.h"

namespace {

std::string g_path;

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// The file header of a file with `chunks` chunks, checksum included.
std::vector<std::uint8_t> file_header(std::size_t chunks) {
  std::vector<std::uint8_t> h(evtx::FILE_HEADER_SIZE);
  std::memcpy(h.data(), "ElfFile", 8);
  put32(&h[32], 128);
  h[36] = 1;
  h[38] = 3;
  h[40] = 0x00;
  h[41] = 0x10;  // 4096
  h[42] = std::uint8_t(chunks);
  put32(&h[124], std::uint32_t(::crc32(0, h.data(), 120)));
  return h;
}

// Sets a chunk's header and records checksums to what its bytes hold.
void fix_checksums(std::uint8_t* chunk, std::size_t size) {
  if (size < 512 || std::memcmp(chunk, "ElfChnk", 8) != 0) return;
  std::uint32_t free = get32(chunk + 48);
  if (free >= 512 && free <= size) {
    put32(chunk + 52, std::uint32_t(::crc32(0, chunk + 512, free - 512)));
  }
  std::uint32_t crc = std::uint32_t(::crc32(0, chunk, 120));
  put32(chunk + 124, std::uint32_t(::crc32(crc, chunk + 128, 384)));
}

void write_file(const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += std::size_t(n);
  }
  ::close(fd);
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Checks that what the decoder reports is a well-nested tree of valid UTF-8.
class Nesting final : public xml::Handler {
 public:
  void start_element(const char* name, const char** attributes) override {
    if (*name == '\0' || !valid_utf8(name)) fail("bad element name");
    for (const char** a = attributes; *a != nullptr; a += 2) {
      if (!valid_utf8(a[0]) || !valid_utf8(a[1])) fail("bad attribute");
    }
    if (++depth > int(binxml::MAX_DEPTH) + 1) fail("nested too deep");
  }
  void end_element() override {
    if (--depth < 0) fail("an end without a start");
  }
  void text(const char* data, std::size_t length) override {
    if (length == 0 || !valid_utf8(std::string_view(data, length))) fail("bad text");
  }
  int depth = 0;
};

class Check : public evtx::Visitor {
 public:
  Check(std::uint64_t after, std::uint64_t file_size) : after_(after), file_size_(file_size) {}

  void record(const evtx::Record& r) override {
    // Record numbers are not checked here: the records the walk takes without handing them
    // over (those numbered up to `after`) move what it counts as the last number, unseen by
    // this visitor. The walk's tests check the order of numbers.
    if ((last_offset_ && r.offset <= *last_offset_) || !on_grid(r.chunk_offset) ||
        r.offset < r.chunk_offset + 512 || r.offset >= r.chunk_offset + evtx::CHUNK_SIZE ||
        r.begin > r.end || r.end > r.chunk.bytes.size()) {
      std::fprintf(stderr, "bad record %llu at %llu (after %llu)\n", (unsigned long long)r.number,
                   (unsigned long long)r.offset, (unsigned long long)after_);
      std::abort();
    }
    last_offset_ = r.offset;
    ++records;
    Nesting nesting;
    try {
      decoder_.decode(r.chunk, r.begin, r.end, nesting);
      if (nesting.depth != 0) fail("an element left open");
    } catch (const binxml::Damaged&) {
    }
  }
  bool damaged(const evtx::Damage& d) override {
    if (d.offset >= file_size_ || d.message.empty()) {
      std::fprintf(stderr, "bad damage at %llu: %s\n", (unsigned long long)d.offset,
                   d.message.c_str());
      std::abort();
    }
    ++damage;
    return true;
  }

  const binxml::Work& work() const { return decoder_.work(); }

  std::uint64_t records = 0, damage = 0;

 private:
  bool on_grid(std::uint64_t offset) const {
    return offset >= evtx::FILE_HEADER_SIZE && offset < file_size_ &&
           (offset - evtx::FILE_HEADER_SIZE) % evtx::CHUNK_SIZE == 0;
  }
  std::uint64_t after_, file_size_;
  std::optional<std::uint64_t> last_offset_;
  binxml::Decoder decoder_{{"http://www.netapp.com/schemas/ONTAP/2007/AuditLog", ""},
                           std::string(evtx::EVENT_NAMESPACE_URI)};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  g_path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/evtx_fuzz." +
           std::to_string(::getpid()) + ".evtx";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t chunks = (size + evtx::CHUNK_SIZE - 1) / evtx::CHUNK_SIZE;
  std::vector<std::uint8_t> file = file_header(chunks);
  file.insert(file.end(), data, data + size);
  bool fix = size == 0 || (data[size - 1] & 1) == 0;
  for (std::size_t at = evtx::FILE_HEADER_SIZE; fix && at < file.size(); at += evtx::CHUNK_SIZE) {
    fix_checksums(&file[at], std::min<std::size_t>(evtx::CHUNK_SIZE, file.size() - at));
  }
  write_file(file);
  // Start after a record number that the input chooses: none, or one of the first few.
  std::uint64_t after = size > 0 ? data[size / 2] % 8 : 0;
  Check check(after, file.size());
  // And from the chunk that the input chooses.
  std::uint64_t from = evtx::FILE_HEADER_SIZE + (size > 1 ? data[1] % 2 : 0) * evtx::CHUNK_SIZE;
  auto summary = evtx::walk_records(g_path, after, check, from);
  if (summary.records != check.records || summary.damaged != check.damage ||
      summary.chunks > chunks) {
    std::fprintf(stderr, "summary does not match what was passed on\n");
    std::abort();
  }
  // The budget: steps stop one past it; output one piece past it (a value or a name, which a
  // chunk bounds).
  constexpr std::uint64_t PIECE = 512 * 1024;
  const binxml::Work& work = check.work();
  if (work.steps > (binxml::MAX_CHUNK_STEPS + 1) * summary.chunks ||
      work.output > (binxml::MAX_CHUNK_OUTPUT + PIECE) * summary.chunks) {
    std::fprintf(stderr, "over budget: %llu steps, %llu bytes of output from %llu chunks\n",
                 (unsigned long long)work.steps, (unsigned long long)work.output,
                 (unsigned long long)summary.chunks);
    std::abort();
  }
  static double worst_steps = 0, worst_output = 0;
  if (size > 0) {
    double steps = double(work.steps) / double(size), output = double(work.output) / double(size);
    if (steps > worst_steps || output > worst_output) {
      worst_steps = std::max(worst_steps, steps);
      worst_output = std::max(worst_output, output);
      std::fprintf(stderr, "worst per input byte: %.1f steps, %.1f bytes of output (%zu bytes)\n",
                   worst_steps, worst_output, size);
    }
  }
  return 0;
}
