#include "auditlog/evtx.h"

// libevtx declares the functions that take a libbfio handle only when told that it may.
#include <libbfio.h>
#define LIBEVTX_HAVE_BFIO
#include <fcntl.h>
#include <fmt/format.h>
#include <libevtx.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "auditlog/xml.h"
#include "common/interrupt.h"

namespace evtx {

namespace {

constexpr char FILE_SIGNATURE[8] = {'E', 'l', 'f', 'F', 'i', 'l', 'e', '\0'};
// Large enough for the XML of an ordinary record: see Walk::render.
constexpr std::size_t MIN_RENDER_BUFFER = 16384;

// ---- Owners of the C libraries' handles ----

struct EvtxErrorFree {
  void operator()(libevtx_error_t* e) const noexcept { libevtx_error_free(&e); }
};
struct BfioErrorFree {
  void operator()(libbfio_error_t* e) const noexcept { libbfio_error_free(&e); }
};
struct BfioFree {
  void operator()(libbfio_handle_t* h) const noexcept { libbfio_handle_free(&h, nullptr); }
};
struct FileFree {
  void operator()(libevtx_file_t* f) const noexcept { libevtx_file_free(&f, nullptr); }
};
struct RecordFree {
  void operator()(libevtx_record_t* r) const noexcept { libevtx_record_free(&r, nullptr); }
};
using BfioHandle = std::unique_ptr<libbfio_handle_t, BfioFree>;
using File = std::unique_ptr<libevtx_file_t, FileFree>;
using RecordHandle = std::unique_ptr<libevtx_record_t, RecordFree>;

// Collects the error that a libevtx call may set and turns it into text: the messages of
// each level, innermost first, joined into one line.
class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { reset(); }

  libevtx_error_t** out() {
    reset();
    return &error_;
  }

  std::string text() const {
    if (error_ == nullptr) return "unknown error";
    std::array<char, 4096> buffer{};
    if (libevtx_error_backtrace_sprint(error_, buffer.data(), buffer.size()) < 0) {
      return "unknown error";
    }
    std::string s(buffer.data());
    std::replace(s.begin(), s.end(), '\n', ' ');
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

 private:
  void reset() {
    if (error_ != nullptr) EvtxErrorFree{}(std::exchange(error_, nullptr));
  }
  libevtx_error_t* error_ = nullptr;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

Fd open_file(const std::string& path) {
  for (;;) {
    // Non-blocking, so that a FIFO at the path cannot hang the open; its reads then fail.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return Fd(fd);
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

void set16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void set32(std::uint8_t* p, std::uint32_t v) {
  set16(p, std::uint16_t(v));
  set16(p + 2, std::uint16_t(v >> 16));
}

// A file header for a file of one chunk that nothing is wrong with, so that whatever libevtx
// finds corrupt is in the chunk. The file's own header is not used: its counts lag behind
// the chunks while the file is written.
void make_file_header(std::uint8_t* h) {
  std::memset(h, 0, FILE_HEADER_SIZE);
  std::memcpy(h, FILE_SIGNATURE, 8);
  set32(h + 32, 128);  // header size
  set16(h + 36, 1);    // format version 3.1
  set16(h + 38, 3);
  set16(h + 40, std::uint16_t(FILE_HEADER_SIZE));
  set16(h + 42, 1);  // number of chunks
  set32(h + 124, std::uint32_t(::crc32_z(0, h, 120)));
}

// One chunk behind its made-up file header, opened with libevtx from memory.
class ChunkFile {
 public:
  // `image` (file header and chunk) must outlive the object. Throws EvtxError when libbfio
  // fails; a chunk that libevtx cannot open leaves the object closed, with the reason.
  explicit ChunkFile(std::vector<std::uint8_t>& image) {
    libbfio_handle_t* handle = nullptr;
    libbfio_error_t* bfio_error = nullptr;
    if (libbfio_memory_range_initialize(&handle, &bfio_error) != 1) {
      libbfio_error_free(&bfio_error);
      throw EvtxError("cannot set up a memory range for libevtx");
    }
    bfio_.reset(handle);
    if (libbfio_memory_range_set(handle, image.data(), image.size(), &bfio_error) != 1) {
      libbfio_error_free(&bfio_error);
      throw EvtxError("cannot set up a memory range for libevtx");
    }
    libevtx_file_t* file = nullptr;
    if (libevtx_file_initialize(&file, error_.out()) != 1) {
      throw EvtxError("cannot set up libevtx: " + error_.text());
    }
    file_.reset(file);
    if (libevtx_file_open_file_io_handle(file, handle, LIBEVTX_OPEN_READ, error_.out()) != 1) {
      open_error_ = error_.text();
      file_.reset();
    }
  }
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;
  // The file closes before the memory range it reads.
  ~ChunkFile() { file_.reset(); }

  bool is_open() const { return file_ != nullptr; }
  const std::string& open_error() const { return open_error_; }
  libevtx_file_t* get() const { return file_.get(); }
  Error& error() { return error_; }

 private:
  BfioHandle bfio_;
  Error error_;
  File file_;
  std::string open_error_;
};

// What the reading of one chunk found, in file order: its records above the number a walk
// begins after, and its damage.
struct ChunkFindings {
  struct Item {
    bool damage;              // a Damage; else a record
    std::uint64_t number;     // the record's number
    bool recovered;           // the record's Record::recovered
    std::size_t begin, size;  // the record's XML, or the damage's message, in `text`
  };
  std::uint64_t offset = 0;  // of the chunk in the file
  std::vector<Item> items;
  std::string text;
  std::optional<std::uint64_t> last_number;  // the highest record number read, passed or not
};

// Reads chunks into findings, one at a time: the file header made for libevtx, the chunk
// behind it, and the buffer records are rendered into. Each thread of a walk has its own.
class ChunkReader {
 public:
  ChunkReader() : image_(FILE_HEADER_SIZE + CHUNK_SIZE) { make_file_header(image_.data()); }

  // Where the chunk to read is put.
  std::uint8_t* chunk() { return image_.data() + FILE_HEADER_SIZE; }

  // Reads the chunk now at chunk(), found at `offset` in the file, into `out`: the records
  // numbered above `after`, in order (those of the header's count, then the recovered ones
  // that follow on), and what cannot be read. Throws EvtxError, interrupt::Interrupted.
  void read(std::uint64_t offset, std::uint64_t after, ChunkFindings& out) {
    out.offset = offset;
    out.items.clear();
    out.text.clear();
    out.last_number.reset();
    after_ = after;
    out_ = &out;
    ChunkFile file(image_);
    if (!file.is_open()) {
      damaged("unreadable chunk, skipped: " + file.open_error());
      return;
    }
    Error& error = file.error();
    int corrupted = libevtx_file_is_corrupted(file.get(), error.out());
    if (corrupted != 0) {
      damaged(corrupted == 1 ? "corrupt chunk (bad header, checksum or record count), skipped"
                             : "unreadable chunk, skipped: " + error.text());
      return;
    }
    int count = 0;
    if (libevtx_file_get_number_of_records(file.get(), &count, error.out()) != 1) {
      damaged("unreadable chunk, skipped: " + error.text());
      return;
    }
    std::optional<std::uint64_t> previous;
    for (int i = 0; i < count; ++i) {
      libevtx_record_t* record = nullptr;
      if (libevtx_file_get_record_by_index(file.get(), i, &record, error.out()) != 1) {
        damaged(fmt::format("unreadable record {} of the chunk, skipped: {}", i + 1, error.text()));
        continue;
      }
      RecordHandle owned(record);
      if (auto number = take(file, record, false)) previous = number;
    }
    // Records written after the header was last updated: only those that follow on.
    int recovered = 0;
    if (libevtx_file_get_number_of_recovered_records(file.get(), &recovered, error.out()) != 1) {
      return;
    }
    for (int i = 0; i < recovered && previous; ++i) {
      libevtx_record_t* record = nullptr;
      if (libevtx_file_get_recovered_record_by_index(file.get(), i, &record, error.out()) != 1) {
        return;
      }
      RecordHandle owned(record);
      std::uint64_t number = 0;
      if (libevtx_record_get_identifier(record, &number, error.out()) != 1 ||
          number != *previous + 1) {
        return;
      }
      previous = take(file, record, true);
    }
  }

 private:
  void damaged(std::string_view message) {
    out_->items.push_back({true, 0, false, out_->text.size(), message.size()});
    out_->text += message;
  }

  // Adds the record when its number is above `after_`; returns its number, or nullopt when
  // not even that can be read. What cannot be read is added as damage.
  std::optional<std::uint64_t> take(ChunkFile& file, libevtx_record_t* record, bool recovered) {
    interrupt::throw_if_interrupted();
    Error& error = file.error();
    std::uint64_t number = 0;
    if (libevtx_record_get_identifier(record, &number, error.out()) != 1) {
      damaged("unreadable record, skipped: " + error.text());
      return std::nullopt;
    }
    if (!out_->last_number || number > *out_->last_number) out_->last_number = number;
    if (number <= after_) return number;
    auto xml = render(record, error);
    if (!xml) {
      damaged(fmt::format("record {}: cannot render its XML, skipped: {}", number, error.text()));
      return number;
    }
    out_->items.push_back({false, number, recovered, out_->text.size(), xml->size()});
    out_->text += *xml;
    return number;
  }

  // The record's XML, in a buffer that the next call reuses; nullopt when libevtx fails.
  // Rendering walks the record's whole tree, and so does asking for the size: the size is
  // asked only when the buffer, as large as any record seen so far, turned out too small.
  std::optional<std::string_view> render(libevtx_record_t* record, Error& error) {
    if (xml_.size() < MIN_RENDER_BUFFER) xml_.resize(MIN_RENDER_BUFFER);
    auto* out = reinterpret_cast<std::uint8_t*>(xml_.data());
    if (libevtx_record_get_utf8_xml_string(record, out, xml_.size(), error.out()) == 1) {
      if (const void* nul = std::memchr(out, 0, xml_.size())) {
        return std::string_view(xml_.data(), static_cast<const char*>(nul) - xml_.data());
      }
    }
    std::size_t size = 0;
    if (libevtx_record_get_utf8_xml_string_size(record, &size, error.out()) != 1 || size == 0) {
      return std::nullopt;
    }
    if (size > xml_.size()) xml_.resize(size);
    out = reinterpret_cast<std::uint8_t*>(xml_.data());
    if (libevtx_record_get_utf8_xml_string(record, out, size, error.out()) != 1) {
      return std::nullopt;
    }
    return std::string_view(xml_.data(), size - 1);  // the size counts the terminating NUL
  }

  std::vector<std::uint8_t> image_;
  std::string xml_;
  std::uint64_t after_ = 0;
  ChunkFindings* out_ = nullptr;
};

// Runs one job at a time on a thread of its own, kept for the life of the object (a thread
// made for every job would cost more than the job: its memory arena is set up anew).
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Starts `job`; the job started before must have been waited for.
  void start(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      job_ = std::move(job);
      done_ = false;
    }
    changed_.notify_all();
  }

  // Waits for the job started last to end; throws what it threw.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    if (auto error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || job_; });
      if (stop_) return;
      auto job = std::exchange(job_, nullptr);
      lock.unlock();
      std::exception_ptr error;
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      error_ = error;
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool done_ = true;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts once the rest is set up
};

// Walks one file; the state of a walk_records call. libevtx takes most of the time of a
// walk, and chunks are read independently of one another: the chunks are read two at a time,
// the second on a thread of its own, and what they hold goes to the visitor in file order.
class Walk {
 public:
  Walk(const std::string& path, std::uint64_t after, Visitor& visitor, std::uint64_t from)
      : path_(path), after_(after), visitor_(visitor) {
    // The start of the chunk that holds `from`.
    if (from > FILE_HEADER_SIZE) {
      first_chunk_ = FILE_HEADER_SIZE + (from - FILE_HEADER_SIZE) / CHUNK_SIZE * CHUNK_SIZE;
    }
  }

  WalkSummary run() {
    Fd fd = open_file(path_);
    return run(fd.get());
  }

  WalkSummary run(int fd) {
    std::array<std::uint8_t, 8> signature{};
    if (read_at(fd, signature.data(), signature.size(), 0, path_) != signature.size() ||
        std::memcmp(signature.data(), FILE_SIGNATURE, 8) != 0) {
      throw NotEvtx(fmt::format("not an EVTX file (no \"ElfFile\" signature): {}", path_));
    }
    std::uint64_t offset = first_chunk_;
    bool more = true;
    while (more) {
      interrupt::throw_if_interrupted();
      // The next (up to) two chunks that hold data.
      std::size_t loaded = 0;
      std::array<std::uint64_t, 2> at{};
      while (loaded < 2 && more) {
        std::uint8_t* chunk = readers_[loaded].chunk();
        std::size_t n = read_at(fd, chunk, CHUNK_SIZE, offset, path_);
        at[loaded] = offset;
        offset += CHUNK_SIZE;
        if (n < CHUNK_SIZE) more = false;
        if (n == 0) break;
        std::fill(chunk + n, chunk + CHUNK_SIZE, 0);
        if (std::all_of(chunk, chunk + n, [](std::uint8_t b) { return b == 0; })) continue;
        ++summary_.chunks;
        ++loaded;
      }
      if (loaded == 2) {
        if (!worker_) worker_.emplace();
        worker_->start([&] { readers_[1].read(at[1], after_, findings_[1]); });
        try {
          readers_[0].read(at[0], after_, findings_[0]);
        } catch (...) {
          worker_->wait();  // the job uses what the walk owns
          throw;
        }
        worker_->wait();
      } else if (loaded == 1) {
        readers_[0].read(at[0], after_, findings_[0]);
      }
      for (std::size_t i = 0; i < loaded; ++i) pass_on(findings_[i]);
    }
    return summary_;
  }

 private:
  void pass_on(const ChunkFindings& found) {
    if (found.last_number &&
        (!summary_.last_number || *found.last_number > *summary_.last_number)) {
      summary_.last_number = found.last_number;
    }
    for (const auto& item : found.items) {
      std::string_view text(found.text.data() + item.begin, item.size);
      if (item.damage) {
        ++summary_.damaged;
        visitor_.damaged(Damage{found.offset, std::string(text)});
      } else {
        ++summary_.records;
        visitor_.record(Record{item.number, text, found.offset, item.recovered});
      }
    }
  }

  const std::string& path_;
  std::uint64_t after_;
  Visitor& visitor_;
  std::uint64_t first_chunk_ = FILE_HEADER_SIZE;
  std::array<ChunkReader, 2> readers_;
  std::array<ChunkFindings, 2> findings_;
  WalkSummary summary_;
  std::optional<Worker> worker_;  // reads every other chunk; made when two are to be read
};

}  // namespace

bool is_evtx(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  Fd owned(fd);
  std::array<std::uint8_t, 8> signature{};
  ssize_t n;
  do {
    n = ::pread(fd, signature.data(), signature.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(signature.size()) && std::memcmp(signature.data(), FILE_SIGNATURE, 8) == 0;
}

WalkSummary walk_records(const std::string& path, std::uint64_t after, Visitor& visitor,
                         std::uint64_t from) {
  return Walk(path, after, visitor, from).run();
}

WalkSummary walk_records(int fd, const std::string& path, std::uint64_t after, Visitor& visitor,
                         std::uint64_t from) {
  return Walk(path, after, visitor, from).run(fd);
}

}  // namespace evtx
