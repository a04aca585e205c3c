// The service's log: standard output from INFO, the file "varn_logging.log" from WARNING,
// both in the layout "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message" in local time. Every
// module writes through these functions; each line is written and flushed at once.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

inline constexpr const char* LOG_FILE = "varn_logging.log";
inline constexpr const char* LOG_FORMAT = "%Y-%m-%d %H:%M:%S,%e - %L - %v";

// Opens the mount-check job's and the processing run's output: 61 "=".
inline constexpr std::string_view SEPARATOR =
    "=============================================================";

// At most this many bytes of one outside value go into a line.
inline constexpr std::size_t MAX_QUOTED = 1024;

// An outside value made fit for one log line. Outside values are names and paths from the
// configuration or the share, values read from a log, and messages from the database or
// another program.
// - Control characters (C0, DEL, C1, U+2028, U+2029) and bytes that are not UTF-8 become
//   escapes such as \n, \x1b or \u0085. So no value ends a line or begins a forged one.
// - A value longer than `limit` bytes is cut at a character boundary and ends in
//   "...(N more bytes)".
// Text without such characters comes back unchanged, so escaping twice changes nothing more.
std::string escaped(std::string_view value, std::size_t limit = MAX_QUOTED);

// At most this many bytes of one error text go into a record.
inline constexpr std::size_t MAX_ERROR_TEXT = 4096;

// The error text of a command, of the database client or of the operating system, made fit
// for the log. Such a text often runs over several lines (libpq's hint, mount's advice), and
// its line feeds and tabs stay; every other control character and byte that is not UTF-8 is
// escaped as by escaped(), and the text is cut after MAX_ERROR_TEXT bytes.
// A line of it can never pass for a record of its own: see the guard on continuation lines
// below. Values read from an audit file go through escaped() instead, and stay on one line.
std::string error_text(std::string_view text);

// A record's message as it is written. A message may run over several lines; only its first
// line carries the timestamp and level. So that no continuation line reads as a record of its
// own, one that begins like a record (with a date, "YYYY-MM-DD") is indented by a tab. Any
// other message comes back unchanged.
std::string guarded(std::string_view message);

// Sets up the root logger: the file sink (LOG_FILE in the working directory, opened for
// append, WARNING) first, then the console sink (stdout, INFO). When stdout is the journal's
// stream (JOURNAL_STREAM names it), each line on stdout begins with its syslog priority
// ("<6>" INFO, "<4>" WARNING, "<3>" ERROR, "<2>" CRITICAL, "<7>" DEBUG). Throws std::system_error
// when the file cannot be opened. Until this is called, lines go to stdout only.
void init(const std::string& log_file = LOG_FILE);

// Sets up the root logger for a command that runs once in the foreground. Lines from ERROR
// on go to stderr only (no file), in the same layout. Warnings about single events are left
// to the command's own counts: a long archive holds them by the thousand. `before_line`, when
// given, is called before each line is written. It clears a progress line on the same
// terminal.
void init_for_command(void (*before_line)() = nullptr);

void debug(std::string_view message);
void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
void critical(std::string_view message);

// Logs `message` at ERROR. The next lines of the same record give the type and description
// of the exception being handled and of every exception nested in it. Call it only inside a
// catch block.
void error_with_traceback(std::string_view message);

// Describes the exception being handled (type, what(), nested causes), one per line.
std::string describe_current_exception();

enum class Level { debug, info, warning, error, critical };

struct Record {
  Level level;
  std::string message;
};

// Collects every record that passes the root threshold while it lives; for tests.
class ScopedSink {
 public:
  ScopedSink();
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

  std::vector<Record> records() const;
  // The messages at `level`, in order.
  std::vector<std::string> messages(Level level) const;
  // Every record as "LEVEL - message", in order.
  std::vector<std::string> lines() const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace logging
