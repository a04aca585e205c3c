#include "auditlog/evtx.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "auditlog/xml.h"
#include "common/interrupt.h"
#include "common/posix.h"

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
  return got;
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
    std::array<std::uint8_t, 128> header{};
    std::size_t n = read_at(fd, header.data(), header.size(), 0, path_);
    if (n < sizeof FILE_SIGNATURE || std::memcmp(header.data(), FILE_SIGNATURE, 8) != 0) {
      throw NotEvtx(fmt::format("not an EVTX file (no \"ElfFile\" signature): {}", path_));
    }
    // Nothing in the file header is needed to read the chunks, so its damage is only
    // reported. Only a first read reports it, so a file is not reported again at every read.
    if (after_ == 0 && first_chunk_ == FILE_HEADER_SIZE && n == header.size() &&
        crc(0, header.data(), 120) != get32(header.data() + 124)) {
      damaged(0, "the file header's checksum does not match; its chunks are read all the same");
    }
    for (std::uint64_t offset = first_chunk_;; offset += CHUNK_SIZE) {
      interrupt::throw_if_interrupted();
      std::size_t size = read_at(fd, chunk_.data(), CHUNK_SIZE, offset, path_);
      if (size == 0) break;
      std::fill(chunk_.begin() + std::ptrdiff_t(size), chunk_.end(), 0);
      if (std::all_of(chunk_.begin(), chunk_.begin() + std::ptrdiff_t(size),
                      [](std::uint8_t b) { return b == 0; })) {
        if (size < CHUNK_SIZE) break;
        continue;  // not used yet
      }
      ++summary_.chunks;
      read_chunk(offset, std::uint32_t(size));
      if (size < CHUNK_SIZE) break;
    }
    return summary_;
  }

 private:
  void damaged(std::uint64_t offset, std::string message) {
    ++summary_.damaged;
    visitor_.damaged(Damage{offset, std::move(message)});
  }

  // The chunk at `offset`, of which `size` bytes are in the file.
  void read_chunk(std::uint64_t offset, std::uint32_t size) {
    const std::uint8_t* c = chunk_.data();
    if (std::memcmp(c, CHUNK_SIGNATURE, 8) != 0) {
      return damaged(offset, "corrupt chunk (no \"ElfChnk\" signature), skipped");
    }
    if (size < CHUNK_HEADER_SIZE) {
      return damaged(offset, "a chunk that the end of the file cuts within its header, skipped");
    }
    std::uint32_t header_crc = crc(crc(0, c, 120), c + 128, CHUNK_HEADER_SIZE - 128);
    if (header_crc != get32(c + 124)) {
      return damaged(offset, "corrupt chunk (its header's checksum does not match), skipped");
    }
    std::uint64_t first = get64(c + 8), last = get64(c + 16);
    std::uint32_t free = get32(c + 48);
    if (free < CHUNK_HEADER_SIZE || free > CHUNK_SIZE || first > last) {
      return damaged(offset, "corrupt chunk (its header does not add up), skipped");
    }
    // Records up to `free` are what the header vouches for; a chunk that the file cuts short
    // cannot be checked, and its complete records are read all the same.
    bool cut = size < free;
    if (!cut && crc(0, c + CHUNK_HEADER_SIZE, free - CHUNK_HEADER_SIZE) != get32(c + 52)) {
      return damaged(offset, "corrupt chunk (its records' checksum does not match), skipped");
    }
    binxml::Chunk chunk{std::span<const std::uint8_t>(c, CHUNK_SIZE), next_serial++};
    std::optional<std::uint64_t> previous;
    for (std::uint32_t at = CHUNK_HEADER_SIZE; at < size;) {
      interrupt::throw_if_interrupted();
      const bool vouched = at < free;
      std::uint32_t left = size - at;
      std::uint32_t record_size = left >= 8 ? get32(c + at + 4) : 0;
      bool framed = left >= MIN_RECORD && get32(c + at) == RECORD_SIGNATURE &&
                    record_size >= MIN_RECORD && record_size <= left &&
                    get32(c + at + record_size - 4) == record_size;
      if (!framed) {
        if (vouched) {
          bool torn = cut && (left < 8 || (get32(c + at) == RECORD_SIGNATURE &&
                                           record_size > left && record_size <= CHUNK_SIZE - at));
          damaged(offset + at,
                  torn ? "a record that the end of the file cuts short, skipped"
                       : "a record whose framing is broken; the rest of its chunk is skipped");
        }
        return;  // past what the header vouches for: space not written yet
      }
      std::uint64_t number = get64(c + at + 8);
      if (!vouched && (!previous || number != *previous + 1)) return;
      // Numbers go up through the whole file, as ONTAP does not write its files round. A
      // record at or below a number read already, in its chunk or in one before, would take a
      // read back over what it has passed.
      if (summary_.last_number && number <= *summary_.last_number) {
        damaged(offset + at, fmt::format("record {} comes after record {}, skipped", number,
                                         *summary_.last_number));
        at += record_size;
        continue;
      }
      previous = number;
      if (!summary_.last_number || number > *summary_.last_number) summary_.last_number = number;
      if (number > after_) {
        ++summary_.records;
        visitor_.record(Record{number, offset + at, offset, !vouched, chunk, at + RECORD_HEAD,
                               at + record_size - 4});
      }
      at += record_size;
    }
  }

  const std::string& path_;
  std::uint64_t after_;
  Visitor& visitor_;
  std::uint64_t first_chunk_ = FILE_HEADER_SIZE;
  std::vector<std::uint8_t> chunk_;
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
