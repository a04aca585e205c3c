// The ONTAP side of an EVTX audit log, for tests: the twin of OntapLog for logs written as EVTX.
// The active file <prefix>_last.evtx grows by records appended in its last chunk and in new
// chunks, is caught while a record is being written, has chunks damaged, and is rotated by
// rename into time-stamped archives; each new active file numbers its records from 1. Every
// event is a 4663 whose ObjectName is its own id ("e1", "e2", ...), as in OntapLog.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "evtx_writer.h"
#include "support/ontap_side.h"

namespace testing_support {

class OntapEvtxLog : public OntapSide {
 public:
  // The active file is dir/<prefix>_last.evtx, with at most `chunk_records` records to a chunk
  // (0: as many as fit); nothing is written yet.
  explicit OntapEvtxLog(std::filesystem::path dir, std::size_t chunk_records = 0,
                        std::string prefix = "audit");

  const std::filesystem::path& active() const override { return active_; }
  std::vector<std::string> written() const override;

  // Records go in the last chunk and in new chunks.
  void append(int n, bool late = false) override;
  // Appends two records that the headers do not count yet, the second cut in half: a file
  // caught while ONTAP writes. finish_partial() completes it.
  void append_partial() override;
  void finish_partial() override;
  // Damages the records of chunk `index` (0 is the first) of the active file, for good: its
  // events are lost.
  void damage_chunk(std::size_t index);
  void rotate() override;

 private:
  evtx_writer::Element next_event(bool late);
  // Writes the active file afresh from its records (same inode), with its damage.
  void rewrite(bool partial);

  std::filesystem::path dir_;
  std::string prefix_;
  std::filesystem::path active_;
  std::size_t chunk_records_;
  struct Record {
    std::string id;
    evtx_writer::Element event;
    std::uint64_t written;  // FILETIME
  };
  std::vector<Record> records_;        // of the active file
  std::set<std::size_t> damaged_;      // chunks of the active file
  std::vector<std::string> archived_;  // readable ids of the archives
  bool partial_ = false;
  int next_id_ = 1;
  int archives_ = 0;
  std::chrono::sys_time<std::chrono::microseconds> time_;
};

}  // namespace testing_support
