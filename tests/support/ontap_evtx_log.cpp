/*
 * Plays the writer of an EVTX audit log by holding the active file's events in memory and deriving
 * the file from them. next_event adds an event to records_, and append then writes just the new
 * ones onto the file. When the file is missing, partial or damaged, rewrite lays down the whole of
 * it from records_ and damaged_ instead. rotate moves the readable ids to archived_ and clears the
 * per-file state, while the id counter and the clock run on.
 */
#include "support/ontap_evtx_log.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "auditlog/evtx.h"

namespace testing_support {

using evtx_writer::Element;

OntapEvtxLog::OntapEvtxLog(std::filesystem::path dir, std::size_t chunk_records, std::string prefix)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      active_(dir_ / (prefix_ + "_last.evtx")),
      chunk_records_(chunk_records),
      time_(date::sys_days{date::year{2026} / 12 / 1} + std::chrono::hours{8}) {
  // With 1 or 2 records to a chunk, last_chunk_count could never reach 3 and the loop in
  // append_partial would not end. 0 passes because it sets no limit.
  if (chunk_records_ != 0 && chunk_records_ < 3) {
    throw std::invalid_argument("a partial append needs chunks of at least 3 records");
  }
  std::filesystem::create_directories(dir_);
}

std::vector<std::string> OntapEvtxLog::written() const {
  std::vector<std::string> out = archived_;
  // The record being written is the last one in records_, so a count one lower leaves it out.
  // partial_ is set only after append_partial has added two records, so the subtraction cannot
  // wrap.
  std::size_t readable = records_.size() - (partial_ ? 1 : 0);
  for (std::size_t i = 0; i < readable; ++i) {
    std::size_t chunk = chunk_records_ == 0 ? 0 : i / chunk_records_;
    if (damaged_.count(chunk) == 0) out.push_back(records_[i].id);
  }
  return out;
}

Element OntapEvtxLog::next_event(bool late) {
  std::string id = fmt::format("e{}", next_id_++);
  time_ += std::chrono::milliseconds{1};
  // Lateness shifts this event alone: a late first event is stamped 07:00:00.001 while time_
  // stands at 08:00:00.001.
  auto at = late ? time_ - std::chrono::hours{1} : time_;
  std::uint64_t filetime = evtx_writer::filetime_from_unix_micros(at.time_since_epoch().count());
  auto leaf = [](const char* name, std::string text) {
    return Element{name, {}, std::move(text), {}, ""};
  };
  auto data = [](const char* name, std::string text) {
    return Element{"Data", {{"Name", name, {}}}, std::move(text), {}, ""};
  };
  Element system{"System", {}, "", {}, ""};
  system.children = {
      Element{"Provider", {{"Name", "NetApp-Security-Auditing", {}}}, "", {}, ""},
      leaf("EventID", "4663"),
      leaf("EventName", "Get Object Attributes"),
      leaf("Version", "1"),
      leaf("Source", "CIFS"),
      leaf("Level", "0"),
      leaf("Opcode", "0"),
      leaf("Keywords", "0x8020000000000000"),
      leaf("Result", "Audit Success"),
      Element{"TimeCreated", {{"SystemTime", "", filetime}}, "", {}, ""},
      leaf("Correlation", ""),
      leaf("Channel", "Security"),
      leaf("Computer", "node1/svm1"),
      leaf("Security", ""),
  };
  Element event_data{"EventData", {}, "", {}, ""};
  event_data.children = {data("SubjectUserName", "us\xc3\xa9r\\x"), data("ObjectType", "File"),
                         data("ObjectName", id), data("InformationRequested", "File Type")};
  records_.push_back({id,
                      Element{"Event",
                              {{"xmlns", std::string(evtx::EVENT_NAMESPACE_URI), {}}},
                              "",
                              {system, event_data},
                              ""},
                      filetime});
  return records_.back().event;
}

void OntapEvtxLog::rewrite(bool partial) {
  evtx_writer::Writer writer(active_.string(), {chunk_records_, 1});
  for (const auto& r : records_) writer.add(r.event, r.written);
  evtx_writer::Damage damage;
  for (std::size_t chunk : damaged_)
    damage.chunks.push_back({chunk, evtx_writer::Damage::Kind::records});
  if (partial) {
    damage.unflushed_records = 1;
    damage.torn_last_record = true;
  }
  writer.finish(damage);
  partial_ = partial;
}

void OntapEvtxLog::append(int n, bool late) {
  // Both values are taken before next_event grows records_, so that `first` is the index of the
  // first new record.
  bool in_place = std::filesystem::exists(active_) && !partial_ && damaged_.empty();
  std::size_t first = records_.size();
  for (int i = 0; i < n; ++i) next_event(late);
  // This path also completes a record left half written, as rewrite(false) writes it whole and
  // clears partial_.
  if (!in_place) {
    rewrite(false);
    return;
  }
  auto writer = evtx_writer::Writer::append(active_.string(), {chunk_records_, 1});
  for (std::size_t i = first; i < records_.size(); ++i) {
    writer.add(records_[i].event, records_[i].written);
  }
  writer.finish();
}

void OntapEvtxLog::append_partial() {
  // The last chunk must hold three records at least: one counted, one not, one cut.
  auto last_chunk_count = [&](std::size_t records) {
    // With 4 records to a chunk, 4 records give 4 and 5 give 1. Starting from 3 records, two
    // fillers go in first, since totals of 5 and 6 would leave 1 and 2 in the last chunk and 7
    // leaves 3.
    return chunk_records_ == 0 ? records : (records - 1) % chunk_records_ + 1;
  };
  while (last_chunk_count(records_.size() + 2) < 3) next_event(false);
  next_event(false);
  next_event(false);
  rewrite(true);
}

void OntapEvtxLog::finish_partial() { rewrite(false); }

void OntapEvtxLog::damage_chunk(std::size_t index) {
  damaged_.insert(index);
  rewrite(partial_);
}

void OntapEvtxLog::rotate() {
  if (!std::filesystem::exists(active_)) rewrite(false);
  ++archives_;
  auto archive = dir_ / fmt::format("{}_D2026-12-01-T08-{:02}-00_{:010}.evtx", prefix_,
                                    archives_ % 60, archives_);
  std::filesystem::rename(active_, archive);
  // Must run before the state is cleared, as written() reads it. Its result begins with the ids
  // already archived, hence the search before adding.
  for (const auto& id : written()) {
    if (std::find(archived_.begin(), archived_.end(), id) == archived_.end()) {
      archived_.push_back(id);
    }
  }
  records_.clear();
  damaged_.clear();
  partial_ = false;
  rewrite(false);  // a file header alone
}

}  // namespace testing_support
