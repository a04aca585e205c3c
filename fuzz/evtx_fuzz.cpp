// libFuzzer target for the EVTX wrapper. The input is the chunk data of an EVTX file: it is
// written behind a valid file header and, unless the last byte is odd, each chunk's two
// checksums are set to match its (mutated) bytes, so that libevtx goes on to parse the
// records instead of stopping at a checksum. walk_records must report damage rather than
// fail, and what it passes on must hold together: numbers above the start position, chunk
// offsets on the chunk grid inside the file, counts that match the summary. Anything else
// aborts, as does a crash in libevtx. Built and run by scripts/fuzz-evtx.
//
// libevtx comes from the system and is not instrumented: the fuzzer sees the wrapper's
// coverage only, and a bad read inside libevtx shows only when it crashes.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

class Check : public evtx::Visitor {
 public:
  Check(std::uint64_t after, std::uint64_t file_size) : after_(after), file_size_(file_size) {}

  void record(const evtx::Record& r) override {
    if (r.number <= after_ || !on_grid(r.chunk_offset) || r.xml.empty()) {
      std::fprintf(stderr, "bad record %llu at %llu (after %llu)\n", (unsigned long long)r.number,
                   (unsigned long long)r.chunk_offset, (unsigned long long)after_);
      std::abort();
    }
    ++records;
  }
  void damaged(const evtx::Damage& d) override {
    if (!on_grid(d.offset) || d.message.empty()) {
      std::fprintf(stderr, "bad damage at %llu: %s\n", (unsigned long long)d.offset,
                   d.message.c_str());
      std::abort();
    }
    ++damage;
  }

  std::uint64_t records = 0, damage = 0;

 private:
  bool on_grid(std::uint64_t offset) const {
    return offset >= evtx::FILE_HEADER_SIZE && offset < file_size_ &&
           (offset - evtx::FILE_HEADER_SIZE) % evtx::CHUNK_SIZE == 0;
  }
  std::uint64_t after_, file_size_;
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
  return 0;
}
