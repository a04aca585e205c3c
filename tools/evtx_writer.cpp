/*
 * Builds an EVTX file one chunk at a time in memory. Added records are encoded against the current
 * chunk and copied to its free offset; when one does not fit, or the record limit is reached, the
 * chunk is written out and a new one started. The file header and the last chunk are written only
 * by finish, which must therefore be called once after the last record. Appending loads the file's
 * last chunk back into memory and goes on from there. The damage options let finish leave a file
 * that looks interrupted or corrupted.
 */
#include "evtx_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "evtx_bytes.h"
#include "evtx_record.h"

namespace evtx_writer {
namespace {

constexpr char FILE_SIGNATURE[8] = {'E', 'l', 'f', 'F', 'i', 'l', 'e', '\0'};
constexpr char CHUNK_SIGNATURE[8] = {'E', 'l', 'f', 'C', 'h', 'n', 'k', '\0'};

// The CRC32 of RFC 1952 (zlib's), which EVTX checksums use.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  return std::uint32_t(::crc32_z(0, data, size));
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Takes ownership of `fd` but starts no chunk; append fills in the rest of the state.
Writer::Writer(int fd, Options options) : fd_(fd), options_(options) {}

Writer::Writer(const std::string& path, Options options) : options_(options) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_errno("cannot create " + path);
  // Must be set before start_chunk, which copies it as the chunk's first record number.
  next_record_ = options.first_record;
  start_chunk();
}

Writer Writer::append(const std::string& path, Options options) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open " + path);
  // From here on `w` owns the descriptor, so a refusal closes it. Up to the return the file is
  // only read, so a refused file stays as it was.
  Writer w(fd, options);
  auto refuse = [&](std::string_view why) {
    throw WriterError(fmt::format("{}: cannot append: {}", path, why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("cannot read " + path);
  std::vector<std::uint8_t> header(FILE_HEADER_SIZE);
  if (std::size_t(st.st_size) < FILE_HEADER_SIZE) refuse("shorter than a file header");
  w.pread_all(header.data(), header.size(), 0);
  if (std::memcmp(header.data(), FILE_SIGNATURE, 8) != 0) refuse("not an EVTX file");
  // The checksum covers the first 120 bytes; the flags at 120 and the checksum itself at 124 lie
  // outside it.
  if (get32(&header[124]) != crc32(header.data(), 120)) refuse("file header checksum mismatch");
  if (get32(&header[120]) != 0) refuse("the file is marked dirty or full");
  std::size_t chunks = get16(&header[42]);
  w.next_record_ = get64(&header[24]);
  if (std::uint64_t(st.st_size) != FILE_HEADER_SIZE + chunks * CHUNK_SIZE) {
    refuse("its size is not that of its chunks");
  }
  if (chunks == 0) {
    w.start_chunk();
    return w;
  }
  // The last chunk keeps its index, so it is later written back in its old place with the new
  // records added.
  w.chunk_index_ = chunks - 1;
  Chunk& c = w.chunk_;
  w.pread_all(c.data.data(), CHUNK_SIZE, off_t(FILE_HEADER_SIZE + w.chunk_index_ * CHUNK_SIZE));
  const std::uint8_t* d = c.data.data();
  if (std::memcmp(d, CHUNK_SIGNATURE, 8) != 0) refuse("its last chunk has no chunk signature");
  c.first_number = get64(d + 8);
  std::uint64_t last_number = get64(d + 16);
  c.free = get32(d + 48);
  // The numbers must join up: a chunk with records 101 to 150 needs 151 as the file's next number,
  // and counts 50. The bounds on the free offset keep the walk below inside the chunk.
  if (last_number < c.first_number || last_number + 1 != w.next_record_ ||
      c.free < CHUNK_HEADER_SIZE || c.free > CHUNK_SIZE) {
    refuse("its last chunk does not end with its last record");
  }
  c.count = std::size_t(last_number - c.first_number + 1);
  for (int i = 0; i < 64; ++i) c.tables.string_heads[i] = get32(d + 128 + 4 * i);
  for (int i = 0; i < 32; ++i) c.tables.template_heads[i] = get32(d + 384 + 4 * i);
  // Rebuilds the list of records from their sizes. The minimum of 28 is a record's 24-byte header
  // and the 4-byte copy of its size; it also makes each step advance. Every span gets the table
  // heads read from the chunk header.
  for (std::uint32_t at = CHUNK_HEADER_SIZE; at < c.free;) {
    std::uint32_t size = get32(d + at + 4);
    if (get32(d + at) != 0x00002a2a || size < 28 || at + size > c.free) refuse("a bad record");
    c.records.push_back({at, size, c.tables});
    at += size;
  }
  if (c.records.size() != c.count) refuse("its last chunk does not hold the records it counts");
  // Names and templates are defined again where the appended records first use them.
  return w;
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
Writer::Writer(Writer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      options_(other.options_),
      next_record_(other.next_record_),
      chunk_index_(other.chunk_index_),
      chunk_(std::move(other.chunk_)),
      finished_(other.finished_) {}

// Only closes the descriptor; records still in the chunk are not written unless finish has run.
Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

void Writer::start_chunk() {
  chunk_ = Chunk{};
  chunk_.first_number = next_record_;
}

std::uint64_t Writer::add(const Element& event, std::uint64_t written) {
  if (finished_) throw WriterError("the file is finished");
  // A limit of 0 leaves the chunk's size as the only bound.
  if (options_.chunk_records > 0 && chunk_.count >= options_.chunk_records) {
    // Padding comes before writing because it changes the record size, the free offset and the
    // bytes that the checksums cover.
    pad_last_record();
    write_chunk(chunk_.count, false);
    ++chunk_index_;
    start_chunk();
  }
  auto encoder = std::make_optional<RecordEncoder>(chunk_, options_.windows_types);
  encoder->encode(event, next_record_, written);
  // The encoded offsets and the names already defined belong to the old chunk, so the record is
  // encoded anew for the next one. It can grow, since names it shared must be defined again, and
  // so its size is checked a second time.
  if (chunk_.free + encoder->bytes().size() > CHUNK_SIZE) {
    if (chunk_.count == 0) throw WriterError("an event does not fit in one chunk");
    pad_last_record();
    write_chunk(chunk_.count, false);
    ++chunk_index_;
    start_chunk();
    encoder.emplace(chunk_, options_.windows_types);
    encoder->encode(event, next_record_, written);
    if (chunk_.free + encoder->bytes().size() > CHUNK_SIZE) {
      throw WriterError("an event does not fit in one chunk");
    }
  }
  const auto& bytes = encoder->bytes();
  std::copy(bytes.begin(), bytes.end(), chunk_.data.begin() + chunk_.free);
  // The commit comes before the span is stored, so that the span's copy of the tables includes
  // this record's names and templates.
  encoder->commit(chunk_);
  chunk_.records.push_back({chunk_.free, std::uint32_t(bytes.size()), chunk_.tables});
  chunk_.free += std::uint32_t(bytes.size());
  ++chunk_.count;
  // Advances only on success, so an event that throws uses up no number.
  return next_record_++;
}

// Stretches the last record until no more than chunk_tail bytes of the chunk stay unused. With
// 1000 bytes left and a tail of 100, it grows by 900.
void Writer::pad_last_record() {
  if (!options_.chunk_tail || chunk_.records.empty()) return;
  std::uint32_t gap = std::uint32_t(CHUNK_SIZE) - chunk_.free;
  if (gap <= *options_.chunk_tail) return;
  std::uint32_t pad = gap - *options_.chunk_tail;
  RecordSpan& last = chunk_.records.back();
  // Zeros between the end of the record's document and the copy of its size.
  std::uint8_t* end = chunk_.data.data() + last.offset + last.size;
  // The zeros start over the old size copy. A 200-byte record at 512 padded by 900 has zeros from
  // 708 to 1607 and its new size, 1100, at 1608 as well as in its header.
  std::fill_n(end - 4, pad, 0);
  last.size += pad;
  set32(end - 4 + pad, last.size);
  set32(chunk_.data.data() + last.offset + 4, last.size);
  chunk_.free += pad;
}

// Writes the chunk with a header that covers its first `counted` records, of which there must be
// at least one. Later records stay in the data but are not counted.
void Writer::write_chunk(std::size_t counted, bool partial) {
  std::uint8_t* d = chunk_.data.data();
  const RecordSpan& last = chunk_.records[counted - 1];
  std::uint32_t counted_end = last.offset + last.size;
  std::memcpy(d, CHUNK_SIGNATURE, 8);
  set64(d + 8, chunk_.first_number);
  set64(d + 16, chunk_.first_number + counted - 1);
  set64(d + 24, chunk_.first_number);
  set64(d + 32, chunk_.first_number + counted - 1);
  set32(d + 40, 128);
  set32(d + 44, last.offset);
  set32(d + 48, counted_end);
  // Has to be stored before the header checksum below, which covers this field.
  set32(d + 52, crc32(d + CHUNK_HEADER_SIZE, counted_end - CHUNK_HEADER_SIZE));
  std::memset(d + 56, 0, 68);
  // Takes the heads as they stood after the last counted record, so that names defined by later
  // added records are not reachable from the header.
  for (int i = 0; i < 64; ++i) set32(d + 128 + 4 * i, last.tables_after.string_heads[i]);
  for (int i = 0; i < 32; ++i) set32(d + 384 + 4 * i, last.tables_after.template_heads[i]);
  std::uint32_t checksum = crc32(d, 120);
  // Continues the first CRC over the two tables, skipping the bytes from 120 to 127 that hold the
  // checksum itself.
  checksum = std::uint32_t(::crc32_z(checksum, d + 128, CHUNK_HEADER_SIZE - 128));
  set32(d + 124, checksum);
  std::size_t size = partial ? chunk_.free : CHUNK_SIZE;
  pwrite_all(d, size, off_t(FILE_HEADER_SIZE + chunk_index_ * CHUNK_SIZE));
}

void Writer::write_file_header(std::uint64_t next_record, std::size_t chunks, bool dirty) {
  // The count is stored in 16 bits.
  if (chunks > 0xffff) throw WriterError("more chunks than a file header can count");
  std::vector<std::uint8_t> h(FILE_HEADER_SIZE);
  std::memcpy(h.data(), FILE_SIGNATURE, 8);
  set64(&h[8], 0);                             // first chunk number
  set64(&h[16], chunks > 0 ? chunks - 1 : 0);  // last chunk number
  set64(&h[24], next_record);
  set32(&h[32], 128);
  set16(&h[36], 1);  // format version 3.1
  set16(&h[38], 3);
  set16(&h[40], std::uint16_t(FILE_HEADER_SIZE));
  set16(&h[42], std::uint16_t(chunks));
  set32(&h[120], dirty ? 1 : 0);
  set32(&h[124], crc32(h.data(), 120));
  pwrite_all(h.data(), h.size(), 0);
}

void Writer::finish(const Damage& damage) {
  if (finished_) throw WriterError("the file is finished");
  // Set before any work, so a finish that throws cannot be repeated.
  finished_ = true;
  // With 10 records from number 101, 2 unflushed and a torn one, 3 are uncounted: the chunk header
  // covers 7, the next number is 108 and the file is marked dirty.
  std::size_t uncounted = damage.unflushed_records + (damage.torn_last_record ? 1 : 0);
  if (uncounted > 0 && uncounted >= chunk_.count) {
    throw WriterError(fmt::format("the last chunk holds {} records: too few to leave {} uncounted",
                                  chunk_.count, uncounted));
  }
  // The index equals the number of chunks already complete before this one; an empty last chunk is
  // not written or counted.
  std::size_t chunks = chunk_index_;
  std::uint64_t next_counted = chunk_.first_number;
  if (chunk_.count > 0) {
    if (damage.torn_last_record) {
      RecordSpan& torn = chunk_.records.back();
      // The first half of the torn record is kept and the rest zeroed. The free offset moves to
      // the cut, which is where a partial chunk ends.
      std::uint32_t kept = torn.size / 2;
      std::fill_n(chunk_.data.begin() + torn.offset + kept, torn.size - kept, 0);
      chunk_.free = torn.offset + kept;
    }
    std::size_t counted = chunk_.count - uncounted;
    write_chunk(counted, damage.partial_last_chunk);
    next_counted = chunk_.first_number + counted;
    ++chunks;
  }
  write_file_header(next_counted, chunks, uncounted > 0);
  off_t size = off_t(FILE_HEADER_SIZE + chunks * CHUNK_SIZE);
  // A partial last chunk is written only up to its free offset, so the file ends there too.
  if (damage.partial_last_chunk && chunk_.count > 0) size -= off_t(CHUNK_SIZE - chunk_.free);
  if (::ftruncate(fd_, size) != 0) throw_errno("cannot set the file size");

  // Runs after the checksums are in place, so the flipped bytes no longer agree with them.
  for (const auto& c : damage.chunks) {
    if (c.index >= chunks) {
      throw WriterError(fmt::format("no chunk {} to damage: the file has {}", c.index, chunks));
    }
    off_t at = off_t(FILE_HEADER_SIZE + c.index * CHUNK_SIZE);
    std::uint8_t header[CHUNK_HEADER_SIZE];
    pread_all(header, sizeof header, at);
    // The header's own signature, or eight bytes halfway through the records.
    off_t flip_at = at;
    if (c.kind == Damage::Kind::records) {
      std::uint32_t free = get32(header + 48);
      // With a 512-byte header and a free offset of 4608, the flip starts 2560 bytes into the
      // chunk.
      flip_at = at + off_t(CHUNK_HEADER_SIZE + (free - CHUNK_HEADER_SIZE) / 2);
    }
    std::uint8_t bytes[8];
    pread_all(bytes, sizeof bytes, flip_at);
    // Inverting changes every byte whatever it held; listing the same damage twice would restore
    // it.
    for (auto& b : bytes) b ^= 0xff;
    pwrite_all(bytes, sizeof bytes, flip_at);
  }
}

void Writer::pwrite_all(const std::uint8_t* data, std::size_t size, off_t offset) {
  // pwrite may write less than asked, so the loop goes on from where it stopped and retries after
  // a signal.
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot write");
    data += n;
    size -= std::size_t(n);
    offset += n;
  }
}

void Writer::pread_all(std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd_, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot read");
    // At the end of the file pread returns 0, and without this check the loop would never finish.
    if (n == 0) throw WriterError("the file ends early");
    data += n;
    size -= std::size_t(n);
    offset += n;
  }
}

}  // namespace evtx_writer
