/*
 * Carries each message through one shared spdlog logger to its sinks. The level functions call
 * write(), which guards continuation lines and hands the text to the logger from root(); that
 * logger applies its threshold, then each sink its own level. FdSink formats a record and writes
 * it to a descriptor, while CollectSink stores it unformatted for ScopedSink. A ScopedSink hooks
 * into the logger of the moment, so call init() or init_for_command(), which replace the logger,
 * before creating one.
 */
#include "common/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "common/posix.h"
#include "common/utf8.h"

namespace logging {

// Shared by a ScopedSink and its CollectSink, so it lasts until both are gone. `mutex` guards
// `records`.
struct ScopedSink::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

// The upper-case level names that the layout's %L stands for.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      default:
        return "CRITICAL";
    }
  }
};

// Makes a new formatter per call, since each sink owns its own. The flag must be added before
// set_pattern(), which compiles the pattern at once; otherwise %L would give spdlog's one-letter
// level.
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('L').set_pattern(LOG_FORMAT);
  return formatter;
}

// Writes each formatted line with one write(2) on a descriptor, so it is flushed at once.
// A failed write is reported on stderr, with the message, instead of being lost silently.
// A line that a failure cut short (a full disk, a file-size limit) is ended before the next
// one. So once space returns, the next line starts a line of its own.
class FdSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Writes to `fd`, which it does not own, calling `before_line` (when given) before each line.
  explicit FdSink(int fd, void (*before_line)() = nullptr) : fd_(fd), before_line_(before_line) {}
  // Writes to `owned`; with `at_line_start` false, the first line written starts a new one.
  FdSink(posix::Fd owned, bool at_line_start)
      : fd_(owned.get()), owned_(std::move(owned)), at_line_start_(at_line_start) {}
  // Begins every line with its syslog priority ("<3>" for ERROR), which the journal takes off
  // and keeps as the line's priority.
  void with_priorities() { priorities_ = true; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (before_line_ != nullptr) before_line_();
    spdlog::memory_buf_t line;
    // Ends the line that an earlier failure cut short. It goes before the priority tag, so the tag
    // still opens its line.
    if (!at_line_start_) line.push_back('\n');
    if (priorities_) {
      spdlog::memory_buf_t text;
      formatter_->format(msg, text);
      prefix_lines(priority(msg.level), text, line);
    } else {
      formatter_->format(msg, line);
    }
    const char* data = line.data();
    size_t left = line.size();
    // write(2) may take only part of the line, so the loop goes on with the rest. A return of 0
    // counts as EIO, or the loop could spin.
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::error_code ec(n < 0 ? errno : EIO, std::generic_category());
        std::fprintf(stderr, "Logging error: %s; message: %.*s\n", ec.message().c_str(),
                     static_cast<int>(msg.payload.size()), msg.payload.data());
        std::fflush(stderr);
        return;
      }
      data += n;
      left -= static_cast<size_t>(n);
      // `data` has moved on, so data[-1] is the last byte written. If 10 of 50 bytes go out, the
      // tenth is no line feed and the next write fails, this stays false and the next record
      // begins with a line feed.
      at_line_start_ = data[-1] == '\n';
    }
  }
  void flush_() override {}

 private:
  static char priority(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return '7';
      case spdlog::level::info:
        return '6';
      case spdlog::level::warn:
        return '4';
      case spdlog::level::err:
        return '3';
      default:
        return '2';
    }
  }
  // Every line of `text` (a record may hold several), each begun with "<p>", onto `out`.
  static void prefix_lines(char p, const spdlog::memory_buf_t& text, spdlog::memory_buf_t& out) {
    // Three bytes with no terminator, so sizeof gives the exact length. With p '3', "a\nb\n"
    // becomes "<3>a\n<3>b\n"; a tag waits for the next character, so none trails the last line
    // feed.
    const char tag[] = {'<', p, '>'};
    bool start = true;
    for (char c : text) {
      if (start) out.append(tag, tag + sizeof tag);
      out.push_back(c);
      start = c == '\n';
    }
  }

  // Declared before `owned_` because members are initialized in that order: the owning constructor
  // must read the descriptor before it moves `owned` away.
  int fd_;
  void (*before_line_)() = nullptr;
  posix::Fd owned_;
  bool at_line_start_ = true;
  bool priorities_ = false;
};

// Whether standard output is the journal's stream: systemd then names it in JOURNAL_STREAM as
// "DEVICE:INODE".
bool stdout_is_journal() {
  // A child process can inherit the variable while its stdout leads elsewhere, so its presence
  // alone proves nothing. With "8:1234", stdout must have device 8 and inode 1234; a lone "8"
  // gives false.
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream == nullptr || ::fstat(STDOUT_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  return std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 &&
         dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

class CollectSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit CollectSink(std::shared_ptr<ScopedSink::State> state) : state_(std::move(state)) {}
  const ScopedSink::State* state() const { return state_.get(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = msg.level <= spdlog::level::debug  ? Level::debug
                  : msg.level == spdlog::level::info ? Level::info
                  : msg.level == spdlog::level::warn ? Level::warning
                  : msg.level == spdlog::level::err  ? Level::error
                                                     : Level::critical;
    // The base class has a null mutex, so this lock is what keeps records() and clear() apart from
    // the append.
    std::lock_guard lock(state_->mutex);
    state_->records.push_back({level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::shared_ptr<ScopedSink::State> state_;
};

// True when the file at `path` is a regular file whose last byte is not a line break: an
// earlier run's last line was cut short. False when it cannot be told.
bool ends_inside_a_line(const std::string& path) {
  posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  char last = '\n';
  // The size test must precede pread, whose offset would be -1 for an empty file. For 120 bytes it
  // reads the one at offset 119.
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
         ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("root", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);  // the root threshold: DEBUG never gets out
  return logger;
}

std::shared_ptr<spdlog::logger>& root() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto console = std::make_shared<FdSink>(STDOUT_FILENO);
    console->set_formatter(make_formatter());
    console->set_level(spdlog::level::info);
    return make_logger({console});
  }();
  return logger;
}

// True when `line` begins with a date as the layout writes it: "DDDD-DD-DD".
bool begins_like_a_record(std::string_view line) {
  static constexpr std::string_view shape = "dddd-dd-dd";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // Only the shape counts, not a valid date: "9999-99-99" passes, while "2024-1-05 x" fails at
    // index 6, where a digit is due.
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// A message on one line goes out as it is. The string-view overload takes the text literally, so
// braces in a message are not read as format fields.
void write(spdlog::level::level_enum level, std::string_view message) {
  if (message.find('\n') == std::string_view::npos) {
    root()->log(level, spdlog::string_view_t(message.data(), message.size()));
    return;
  }
  std::string text = guarded(message);
  root()->log(level, spdlog::string_view_t(text.data(), text.size()));
}

std::string demangled_type(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

// Puts the outermost exception first and recurses into the nested ones until rethrow_if_nested()
// finds none and returns. typeid on the reference gives the dynamic type, not std::exception.
void describe(const std::exception& e, std::string& out, int depth) {
  out += fmt::format("{}{}: {}", depth == 0 ? "" : "\nCaused by: ", demangled_type(typeid(e)),
                     error_text(e.what()));
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    describe(inner, out, depth + 1);
  } catch (...) {
    out += "\nCaused by: unknown error";
  }
}

}  // namespace

namespace {

// Walks the value one character at a time. `limit` counts bytes of the input, not of the result,
// which can be longer: one ESC byte becomes the four characters \x1b.
std::string escape(std::string_view value, std::size_t limit, bool keep_line_breaks) {
  std::string out;
  out.reserve(std::min(value.size(), limit));
  std::size_t i = 0;
  while (i < value.size()) {
    auto byte = static_cast<unsigned char>(value[i]);
    char32_t code_point = byte;
    std::size_t length = byte < 0x80 ? 1 : utf8::sequence(value.substr(i), code_point);
    // Tested before anything is appended, so no multi-byte character is split. With limit 4,
    // "abcé" (5 bytes) stops at i = 3 because 3 + 2 > 4, and gives "abc...(2 more bytes)". The
    // max() counts a malformed byte as one.
    if (i + std::max<std::size_t>(length, 1) > limit) break;
    if (length == 0) {  // not UTF-8: the byte as it is
      out += fmt::format("\\x{:02x}", byte);
      length = 1;
    } else if (keep_line_breaks && (code_point == '\n' || code_point == '\t')) {
      out += static_cast<char>(code_point);
    } else if (code_point == '\n') {
      out += "\\n";
    } else if (code_point == '\r') {
      out += "\\r";
    } else if (code_point == '\t') {
      out += "\\t";
    } else if (code_point < 0x20 || code_point == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else if ((code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 ||
               code_point == 0x2029) {
      // C1 controls and the Unicode line breaks: terminals and viewers act on them too.
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code_point));
    } else {
      out.append(value.substr(i, length));
    }
    i += length;
  }
  if (i < value.size()) out += fmt::format("...({} more bytes)", value.size() - i);
  return out;
}

}  // namespace

std::string escaped(std::string_view value, std::size_t limit) {
  return escape(value, limit, false);
}

std::string error_text(std::string_view text) { return escape(text, MAX_ERROR_TEXT, true); }

std::string guarded(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 8);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = message.find('\n', start);
    std::string_view line =
        message.substr(start, end == std::string_view::npos ? end : end - start);
    // The first line is exempt, as it follows the real timestamp. "failed\n2024-01-05 x" gets a
    // tab before 2024.
    if (start > 0 && begins_like_a_record(line)) out += '\t';
    out.append(line);
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

void init(const std::string& log_file) {
  posix::Fd fd(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) posix::throw_errno("cannot open log file", log_file);
  // Looks at the file's last byte before anything is written, through a second descriptor because
  // this one is write-only.
  auto file = std::make_shared<FdSink>(std::move(fd), !ends_inside_a_line(log_file));
  file->set_formatter(make_formatter());
  file->set_level(spdlog::level::warn);
  auto console = std::make_shared<FdSink>(STDOUT_FILENO);
  if (stdout_is_journal()) console->with_priorities();
  console->set_formatter(make_formatter());
  console->set_level(spdlog::level::info);
  root() = make_logger({file, console});
}

void init_for_command(void (*before_line)()) {
  auto console = std::make_shared<FdSink>(STDERR_FILENO, before_line);
  console->set_formatter(make_formatter());
  console->set_level(spdlog::level::err);
  root() = make_logger({console});
  // Raises the logger's threshold as well as the sink's, so a ScopedSink added later collects
  // nothing below ERROR either.
  root()->set_level(spdlog::level::err);
}

void debug(std::string_view message) { write(spdlog::level::debug, message); }
void info(std::string_view message) { write(spdlog::level::info, message); }
void warning(std::string_view message) { write(spdlog::level::warn, message); }
void error(std::string_view message) { write(spdlog::level::err, message); }
void critical(std::string_view message) { write(spdlog::level::critical, message); }

std::string describe_current_exception() {
  std::string out;
  try {
    // Rethrows the exception being handled to learn its type. With none this would end in
    // std::terminate, so error_with_traceback() checks first.
    throw;
  } catch (const std::exception& e) {
    describe(e, out, 0);
  } catch (...) {
    out = "unknown error";
  }
  return out;
}

void error_with_traceback(std::string_view message) {
  std::string text(message);
  if (std::current_exception()) {
    text += "\nTraceback (innermost cause last):\n";
    text += describe_current_exception();
  }
  error(text);
}

ScopedSink::ScopedSink() : state_(std::make_shared<State>()) {
  auto sink = std::make_shared<CollectSink>(state_);
  // The sink keeps spdlog's default level, so it gets all that passes the logger. spdlog does not
  // lock this vector: create and destroy a ScopedSink while no other thread logs.
  root()->sinks().push_back(sink);
}

ScopedSink::~ScopedSink() {
  auto& sinks = root()->sinks();
  for (auto it = sinks.begin(); it != sinks.end(); ++it) {
    auto* collect = dynamic_cast<CollectSink*>(it->get());
    // Comparing the state lets each of several ScopedSinks remove its own sink. If the logger was
    // replaced meanwhile, nothing matches and nothing is erased.
    if (collect != nullptr && collect->state() == state_.get()) {
      sinks.erase(it);
      break;
    }
  }
}

std::vector<Record> ScopedSink::records() const {
  // Returns a copy made under the lock, so messages() and lines() go through a snapshot while
  // logging continues.
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> ScopedSink::messages(Level level) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

std::vector<std::string> ScopedSink::lines() const {
  // Indexed by Level, so the order must match the enum: Level::warning is 2 and gives "WARNING".
  static constexpr const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  std::vector<std::string> out;
  for (const auto& r : records()) {
    out.push_back(fmt::format("{} - {}", names[static_cast<int>(r.level)], r.message));
  }
  return out;
}

void ScopedSink::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace logging
