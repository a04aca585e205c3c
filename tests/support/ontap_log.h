// The ONTAP side of an audit log, for tests: an active file <prefix>_last.xml that grows by
// records written before its closing tag, is rotated into time-stamped archives, receives
// late records, and is rewritten or truncated. Every event is a 4663 whose ObjectName is
// its own id ("e1", "e2", ...), so that the ids stored tell exactly which events arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ontap_side.h"

namespace testing_support {

class OntapLog : public OntapSide {
 public:
  // The active file is dir/<prefix>_last.xml; nothing is written yet.
  OntapLog(std::filesystem::path dir, std::string prefix = "audit");

  const std::filesystem::path& active() const override { return active_; }
  std::vector<std::string> written() const override { return written_; }

  // Events are written before the closing tag.
  void append(int n, bool late = false) override;
  // One event at exactly the same instant as the last one written.
  void append_same_instant();
  // The first half of an event where the closing tag was: the file ends in the middle of
  // a record. finish_partial() writes the rest and the closing tag.
  void append_partial() override;
  void finish_partial() override;
  // An event holding an invalid UTF-8 byte, then `good_after` good ones.
  void append_damaged(int good_after);
  // An event cut short after its System element, then `good_after` good ones, and no closing
  // tag: the file ends unfinished, as while ONTAP writes it. Returns the torn event's offset.
  std::uint64_t append_torn(int good_after);
  void rotate() override;
  // Copies the active file to the next archive name and truncates the active file to an
  // empty document (copy and truncate instead of rename).
  void copy_truncate();
  // Writes the active file's content, plus `n` new events, to a new inode at its path.
  void rewrite(int n);

 private:
  std::string next_event(bool late, bool damaged = false);
  void ensure_active();
  void write_before_end(const std::string& bytes, bool close = true);
  std::string next_archive();

  std::filesystem::path dir_;
  std::string prefix_;
  std::filesystem::path active_;
  std::vector<std::string> written_;
  int next_id_ = 1;
  int archives_ = 0;
  std::chrono::sys_time<std::chrono::microseconds> time_;
  std::string partial_rest_;
  std::string partial_id_;
};

}  // namespace testing_support
