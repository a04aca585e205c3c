// What ONTAP does to an entry's log, in either of the formats it writes (OntapLog for XML,
// OntapEvtxLog for EVTX), so that one test can drive both. Every event is a 4663 whose
// ObjectName is its own id ("e1", "e2", ...): the ids stored tell exactly which arrived.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class OntapSide {
 public:
  virtual ~OntapSide() = default;

  virtual const std::filesystem::path& active() const = 0;
  // The ids of every event written so far that a reader can get: not those of damaged
  // records, nor the one being written.
  virtual std::vector<std::string> written() const = 0;

  // Writes `n` events, in place (the file is made when missing). Times go on from the last
  // one, a millisecond apart; `late` puts them an hour back.
  virtual void append(int n, bool late = false) = 0;
  // Leaves the file in the middle of a record, as a read may find it while ONTAP writes.
  // finish_partial() completes it.
  virtual void append_partial() = 0;
  virtual void finish_partial() = 0;
  // Renames the active file to the next archive name and starts an empty active file.
  virtual void rotate() = 0;
};

}  // namespace testing_support
