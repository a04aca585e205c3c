// The import's progress on stdout: on a terminal one line redrawn in place (at most four
// times a second), otherwise one line per file.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace importer {

class Progress {
 public:
  Progress(bool terminal, std::size_t files, std::uint64_t total_bytes)
      : terminal_(terminal), files_(files), total_bytes_(total_bytes) {}

  // A file begins, read before up to `from` (what an earlier run read counts as done, not
  // in the speed).
  void file_started(std::uint64_t from) {
    bytes_done_ = before_ + from;
    draw(true);
  }
  void reading(std::uint64_t offset, std::size_t rows) {
    std::uint64_t now_done = before_ + offset;
    if (now_done > bytes_done_) {
      bytes_read_ += now_done - bytes_done_;
      bytes_done_ = now_done;
    }
    rows_ += rows;
    draw(false);
  }
  // The file of `size` bytes is finished: `line` is its line when stdout is no terminal.
  void file_done(std::uint64_t size, const std::string& line);
  // Clears the progress line, for a log line or the summary.
  void clear() {
    if (!terminal_ || !drawn_) return;
    std::fputs("\r\x1b[K", stdout);
    std::fflush(stdout);
    drawn_ = false;
  }
  std::size_t done() const { return done_; }

 private:
  void draw(bool now);

  bool terminal_;
  std::size_t files_;
  std::uint64_t total_bytes_;
  std::size_t done_ = 0;
  std::uint64_t bytes_done_ = 0;  // of every file, what earlier runs read included
  std::uint64_t bytes_read_ = 0;  // by this run: the speed
  std::uint64_t rows_ = 0;
  std::uint64_t before_ = 0;  // the sizes of the files finished
  bool drawn_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_draw_{};
};

// The one progress line of the process, cleared before each log line on stderr.
extern Progress* active_progress;
void clear_progress();

}  // namespace importer
