/*
 * Turns byte and row counts into the progress shown on stdout. On a terminal, each report updates
 * the counts and redraws one line; otherwise nothing shows until file_done() prints the file's
 * line. active_progress lets clear_progress() wipe the line from outside, and the next draw brings
 * it back.
 */
#include "import/progress.h"

#include <fmt/format.h>

#include <iterator>

namespace importer {

namespace {

using Clock = std::chrono::steady_clock;

// Divides by 1024 up to TiB, which then takes any larger number: 1536 gives "1.5 KiB".
std::string human_bytes(double bytes) {
  static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(UNITS)) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, UNITS[unit]);
}

// Rounds to whole seconds first, so 59.6 gives "1:00"; 3725 gives "1:02:05".
std::string human_duration(double seconds) {
  auto s = static_cast<long long>(seconds + 0.5);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

Progress* active_progress = nullptr;

void clear_progress() {
  if (active_progress != nullptr) active_progress->clear();
}

void Progress::file_done(std::uint64_t size, const std::string& line) {
  before_ += size;
  // Jumps over whatever was not read, such as a file imported before, without adding it to
  // bytes_read_, so the speed stays that of real reading.
  bytes_done_ = before_;
  ++done_;
  if (terminal_) {
    draw(true);
  } else {
    std::fputs(fmt::format("[{}/{}] {}\n", done_, files_, line).c_str(), stdout);
    std::fflush(stdout);
  }
}

void Progress::draw(bool now) {
  if (!terminal_) return;
  auto t = Clock::now();
  if (!now && t - last_draw_ < std::chrono::milliseconds(250)) return;
  last_draw_ = t;
  double elapsed = std::chrono::duration<double>(t - started_).count();
  std::string line = fmt::format("{}/{} files, {} of {}", done_, files_,
                                 human_bytes(static_cast<double>(bytes_done_)),
                                 human_bytes(static_cast<double>(total_bytes_)));
  // Also keeps the rate above zero for the division. With 2 GiB read in 100 s and 6 GiB to go, 300
  // s are left, shown as "5:00".
  if (elapsed >= 1 && bytes_read_ > 0) {
    double rate = static_cast<double>(bytes_read_) / elapsed;
    line += fmt::format(", {:.0f} events/s, about {} left", static_cast<double>(rows_) / elapsed,
                        human_duration(static_cast<double>(total_bytes_ - bytes_done_) / rate));
  }
  // Erases to the end of the line, or the tail of a longer earlier line would remain.
  std::fputs(fmt::format("\r{}\x1b[K", line).c_str(), stdout);
  std::fflush(stdout);
  drawn_ = true;
}

}  // namespace importer
