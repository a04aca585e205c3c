#include "auditlog/evtx.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "auditlog/log_file.h"
#include "auditlog/xml.h"
#include "common/interrupt.h"
#include "common/posix.h"
#include "common/progress.h"

namespace evtx {

namespace {

constexpr char FILE_SIGNATURE[8] = {'E', 'l', 'f', 'F', 'i', 'l', 'e', '\0'};
constexpr char CHUNK_SIGNATURE[8] = {'E', 'l', 'f', 'C', 'h', 'n', 'k', '\0'};
constexpr std::uint32_t RECORD_SIGNATURE = 0x00002a2a;
// Signature, size, number, written time; the size again at the end.
constexpr std::uint32_t RECORD_HEAD = 24;
constexpr std::uint32_t MIN_RECORD = RECORD_HEAD + 4;

std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint64_t get64(const std::uint8_t* p) {
  return std::uint64_t(get32(p)) | std::uint64_t(get32(p + 4)) << 32;
}
std::uint32_t crc(std::uint32_t running, const std::uint8_t* p, std::size_t size) {
  return std::uint32_t(::crc32_z(running, p, size));
}

// Tells chunks apart for the decoder's cache of names, across walks and files.
std::atomic<std::uint64_t> next_serial{1};

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

posix::Fd open_file(const std::string& path) {
  for (;;) {
    // Non-blocking, so that a FIFO at the path cannot hang the open; its reads then fail.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return posix::Fd(fd);
    if (errno == EINTR) {
      interrupt::throw_if_interrupted();
      continue;
    }
    if (errno == ENOENT) throw xml::FileNotFound(path);
    throw_errno("cannot open " + path);
  }
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::size_t read_at(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset,
                    const std::string& path) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, data + got, size - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) {
      interrupt::throw_if_interrupted();
      continue;
    }
    if (n < 0) throw_errno("cannot read " + path);
    if (n == 0) break;
    got += std::size_t(n);
  }
  auditlog::count_bytes_read(got);
  return got;
}

// The size of the whole record at `at` of the chunk's first `size` bytes: its signature, a
// size that fits, and the copy of the size at its end; 0 when there is none.
std::uint32_t whole_record(const std::uint8_t* c, std::uint32_t at, std::uint32_t size) {
  std::uint32_t left = size - at;
  if (left < MIN_RECORD || get32(c + at) != RECORD_SIGNATURE) return 0;
  std::uint32_t record_size = get32(c + at + 4);
  if (record_size < MIN_RECORD || record_size > left) return 0;
  return get32(c + at + record_size - 4) == record_size ? record_size : 0;
}

// Where the next whole record begins in [from, limit), found by its signature.
std::optional<std::uint32_t> next_record(const std::uint8_t* c, std::uint32_t from,
                                         std::uint32_t limit, std::uint32_t size) {
  while (from < limit) {
    const void* star = std::memchr(c + from, '*', limit - from);
    if (star == nullptr) return std::nullopt;
    std::uint32_t at = std::uint32_t(static_cast<const std::uint8_t*>(star) - c);
    if (whole_record(c, at, size) != 0) return at;
    from = at + 1;
  }
  return std::nullopt;
}

// A record of a chunk as its framing shows it; one with a message is damage at `at`.
struct Frame {
  std::uint32_t at;
  std::uint32_t size;
  const char* damage;
  bool cut = false;  // the damage: the end of the file cuts the record
};

// The records of the chunk `c`, of which `size` bytes are read and the first `free` are vouched
// for by its header (`cut`: the file ends before them).
std::vector<Frame> frames(const std::uint8_t* c, std::uint32_t size, std::uint32_t free, bool cut) {
  std::vector<Frame> out;
  for (std::uint32_t at = CHUNK_HEADER_SIZE; at < size;) {
    if (std::uint32_t record_size = whole_record(c, at, size); record_size != 0) {
      out.push_back({at, record_size, nullptr});
      at += record_size;
      continue;
    }
    if (at >= free) break;  // past what the header vouches for: space not written yet
    std::uint32_t left = size - at;
    std::uint32_t declared = left >= 8 ? get32(c + at + 4) : 0;
    if (cut && (left < 8 || (get32(c + at) == RECORD_SIGNATURE && declared > left &&
                             declared <= CHUNK_SIZE - at))) {
      out.push_back({at, 0, "a record that the end of the file cuts short, skipped", true});
      break;
    }
    // The checksums passed, so the chunk is as it was written: a record that does not frame
    // costs itself alone when a whole record follows it.
    std::optional<std::uint32_t> next = next_record(c, at + 1, std::min(free, size), size);
    out.push_back({at, 0,
                   next ? "a record whose framing is broken, skipped"
                        : "a record whose framing is broken; the rest of its chunk is skipped"});
    if (!next) break;
    at = *next;
  }
  return out;
}

// What is wrong with the chunk `c` of which `size` bytes are read, or nullptr.
const char* chunk_problem(const std::uint8_t* c, std::uint32_t size) {
  if (std::memcmp(c, CHUNK_SIGNATURE, 8) != 0) {
    return "corrupt chunk (no \"ElfChnk\" signature), skipped";
  }
  if (size < CHUNK_HEADER_SIZE) {
    return "a chunk that the end of the file cuts within its header, skipped";
  }
  std::uint32_t header_crc = crc(crc(0, c, 120), c + 128, CHUNK_HEADER_SIZE - 128);
  if (header_crc != get32(c + 124)) {
    return "corrupt chunk (its header's checksum does not match), skipped";
  }
  std::uint64_t first = get64(c + 8), last = get64(c + 16);
  std::uint32_t free = get32(c + 48);
  if (free < CHUNK_HEADER_SIZE || free > CHUNK_SIZE || first > last) {
    return "corrupt chunk (its header does not add up), skipped";
  }
  // A chunk that the file cuts short cannot be checked; its complete records are read.
  if (size >= free && crc(0, c + CHUNK_HEADER_SIZE, free - CHUNK_HEADER_SIZE) != get32(c + 52)) {
    return "corrupt chunk (its records' checksum does not match), skipped";
  }
  return nullptr;
}

// Walks one file; the state of a walk_records call.
class Walk {
 public:
  Walk(const std::string& path, std::uint64_t after, Visitor& visitor, std::uint64_t from)
      : path_(path), after_(after), visitor_(visitor), chunk_(CHUNK_SIZE) {
    if (from > FILE_HEADER_SIZE) {
      first_chunk_ = FILE_HEADER_SIZE + (from - FILE_HEADER_SIZE) / CHUNK_SIZE * CHUNK_SIZE;
    }
  }

  WalkSummary run(int fd) {
    fd_ = fd;
    std::array<std::uint8_t, 128> header{};
    std::size_t n = read_at(fd, header.data(), header.size(), 0, path_);
    if (n < sizeof FILE_SIGNATURE || std::memcmp(header.data(), FILE_SIGNATURE, 8) != 0) {
      throw NotEvtx(fmt::format("not an EVTX file (no \"ElfFile\" signature): {}", path_));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno("cannot read " + path_);
    if (std::uint64_t size = std::uint64_t(st.st_size); size > FILE_HEADER_SIZE) {
      last_chunk_ = FILE_HEADER_SIZE + (size - FILE_HEADER_SIZE - 1) / CHUNK_SIZE * CHUNK_SIZE;
    }
    // Nothing in the file header is needed to read the chunks, so its damage is only
    // reported. Only a first read reports it, so a file is not reported again at every read.
    if (after_ == 0 && first_chunk_ == FILE_HEADER_SIZE && n == header.size() &&
        crc(0, header.data(), 120) != get32(header.data() + 124)) {
      if (!damaged(0,
                   "the file header's checksum does not match; its chunks are read all the "
                   "same")) {
        return summary_;
      }
    }
    for (std::uint64_t offset = first_chunk_;; offset += CHUNK_SIZE) {
      interrupt::throw_if_interrupted();
      std::size_t size = read(offset);
      if (size == 0) break;
      if (std::all_of(chunk_.begin(), chunk_.begin() + std::ptrdiff_t(size),
                      [](std::uint8_t b) { return b == 0; })) {
        if (size < CHUNK_SIZE) break;
        continue;  // not used yet
      }
      ++summary_.chunks;
      read_chunk(offset, std::uint32_t(size));
      if (stopped_) break;
      visitor_.chunk_read(offset);
      progress::made();  // a long read keeps the watchdog informed
      if (size < CHUNK_SIZE) break;
    }
    return summary_;
  }

 private:
  // Reads the chunk at `offset` into chunk_, zero beyond the end of the file; its size read.
  std::size_t read(std::uint64_t offset) {
    std::size_t size = read_at(fd_, chunk_.data(), CHUNK_SIZE, offset, path_);
    std::fill(chunk_.begin() + std::ptrdiff_t(size), chunk_.end(), 0);
    return size;
  }

  // Reports damage; false when the visitor ends the walk. `torn`: what a read of a chunk being
  // written may meet (checksums, a record the file cuts), unlike damage in a sound chunk.
  bool damaged(std::uint64_t offset, std::string message, bool torn = false) {
    ++summary_.damaged;
    bool last = torn && offset >= FILE_HEADER_SIZE &&
                offset - (offset - FILE_HEADER_SIZE) % CHUNK_SIZE == last_chunk_.value_or(0);
    if (!visitor_.damaged(Damage{offset, std::move(message), last})) stopped_ = true;
    return !stopped_;
  }

  // The chunk at `offset`, of which `size` bytes are in the file.
  void read_chunk(std::uint64_t offset, std::uint32_t size) {
    const std::uint8_t* c = chunk_.data();
    if (chunk_problem(c, size) != nullptr) {
      // Read while it was being written, possibly: once more before it is damage.
      size = std::uint32_t(read(offset));
      if (const char* problem = chunk_problem(c, size)) {
        damaged(offset, problem, true);
        return;
      }
    }
    const std::uint32_t free = get32(c + 48);
    const std::vector<Frame> found = frames(c, size, free, size < free);

    // Resuming in this chunk: after the last record numbered `after_`, if one is here.
    std::optional<std::size_t> resume;
    std::optional<std::uint64_t> resume_jump;
    if (after_ > 0 && offset == first_chunk_) {
      std::optional<std::uint64_t> before;
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i].damage != nullptr) continue;
        std::uint64_t number = get64(c + found[i].at + 8);
        if (number == after_) {
          resume = i;
          resume_jump = before && after_ > *before + 1 ? before : std::nullopt;
        }
        before = number;
      }
    }

    binxml::Chunk chunk{std::span<const std::uint8_t>(c, CHUNK_SIZE), next_serial++};
    std::optional<std::uint64_t> previous;  // in this chunk
    for (std::size_t i = 0; i < found.size(); ++i) {
      interrupt::throw_if_interrupted();
      const Frame& f = found[i];
      if (resume && i < *resume) {  // read before
        if (f.damage == nullptr) previous = get64(c + f.at + 8);
        continue;
      }
      if (f.damage != nullptr) {
        if (!damaged(offset + f.at, f.damage, f.cut)) return;
        continue;
      }
      const bool vouched = f.at < free;
      std::uint64_t number = get64(c + f.at + 8);
      if (!vouched && (!previous || number != *previous + 1)) return;
      if (resume && i == *resume) {
        resumed_ = true;
        previous = last_ = number;
        jump_from_ = resume_jump;
        summary_.last_number = number;
        continue;
      }
      if (last_ && number <= *last_) {
        // Below a number far above the one before it: that one was out of line, not this.
        if (!jump_from_ || number <= *jump_from_) {
          if (!damaged(offset + f.at,
                       fmt::format("record {} comes after record {}, skipped", number, *last_))) {
            return;
          }
          continue;
        }
      }
      jump_from_ = last_ && number > *last_ + 1 ? last_ : std::nullopt;
      previous = last_ = number;
      summary_.last_number = number;
      if (number > after_ || resumed_) {
        ++summary_.records;
        visitor_.record(Record{number, offset + f.at, offset, !vouched, chunk, f.at + RECORD_HEAD,
                               f.at + f.size - 4});
      }
    }
  }

  const std::string& path_;
  std::uint64_t after_;
  Visitor& visitor_;
  int fd_ = -1;
  std::uint64_t first_chunk_ = FILE_HEADER_SIZE;
  std::optional<std::uint64_t> last_chunk_;  // when the walk began
  std::vector<std::uint8_t> chunk_;
  std::optional<std::uint64_t> last_;       // the number of the last record taken
  std::optional<std::uint64_t> jump_from_;  // the one before it, when last_ jumped from it
  bool resumed_ = false;                    // past the record numbered after_ in the first chunk
  bool stopped_ = false;
  WalkSummary summary_;
};

}  // namespace

bool is_evtx(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  posix::Fd owned(fd);
  std::array<std::uint8_t, 8> signature{};
  ssize_t n;
  do {
    n = ::pread(fd, signature.data(), signature.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) auditlog::count_bytes_read(std::size_t(n));
  return n == ssize_t(signature.size()) && std::memcmp(signature.data(), FILE_SIGNATURE, 8) == 0;
}

WalkSummary walk_records(const std::string& path, std::uint64_t after, Visitor& visitor,
                         std::uint64_t from) {
  posix::Fd fd = open_file(path);
  return Walk(path, after, visitor, from).run(fd.get());
}

WalkSummary walk_records(int fd, const std::string& path, std::uint64_t after, Visitor& visitor,
                         std::uint64_t from) {
  return Walk(path, after, visitor, from).run(fd);
}

}  // namespace evtx
