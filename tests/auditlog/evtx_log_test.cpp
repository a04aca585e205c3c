#include "auditlog/evtx_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auditlog/log_file.h"
#include "auditlog/reader.h"
#include "common/log.h"
#include "evtx_writer.h"
#include "support/binxml_bytes.h"
#include "support/evtx_event.h"
#include "support/evtx_xml.h"
#include "support/support.h"

using namespace testing_support;
using evtx_writer::Damage;
using evtx_writer::Element;

namespace {

Element event(int n, const std::string& name = "") { return evtx_event(n, name); }

void write_evtx(const fs::path& path, int count, std::size_t per_chunk, const Damage& damage = {}) {
  evtx_writer::Writer w(path.string(), {per_chunk, 1});
  for (int n = 1; n <= count; ++n) w.add(event(n), 0);
  w.finish(damage);
}

std::uint64_t chunk_offset(std::uint64_t index) {
  return evtx::FILE_HEADER_SIZE + index * evtx::CHUNK_SIZE;
}

struct Batch {
  std::vector<std::string> objects;
  auditlog::EvtxCheckpoint at;
};

class EvtxLogTest : public ::testing::Test {
 protected:
  auditlog::EvtxReadReport read(const auditlog::EvtxReadRequest& request) {
    batches_.clear();
    auditlog::LogFile file(path_.string());
    return auditlog::read_evtx_log(
        file, request,
        [&](std::vector<events::EventRow>& rows, const auditlog::EvtxCheckpoint& at) {
          Batch b{{}, at};
          for (const auto& row : rows) {
            b.objects.push_back(std::get<std::string>(*events::find(row, "object_name")));
          }
          batches_.push_back(b);
        });
  }

  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& line : sink_.lines()) {
      if (line.rfind("ERROR - ", 0) == 0) out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  fs::path path_ = dir_ / "audit_last.evtx";
  logging::ScopedSink sink_;
  std::vector<Batch> batches_;
};

TEST_F(EvtxLogTest, RowsComeInBatchesEachWithTheCheckpointItReaches) {
  write_evtx(path_, 10, 4);  // chunks of 4, 4 and 2 records
  auditlog::EvtxReadRequest request;
  request.batch_rows = 3;
  request.may_grow = false;
  auto report = read(request);
  ASSERT_EQ(batches_.size(), 4u);
  EXPECT_EQ(batches_[0].objects, (std::vector<std::string>{"o1", "o2", "o3"}));
  EXPECT_EQ(batches_[0].at.record_number, 3u);
  EXPECT_EQ(batches_[0].at.chunk_offset, chunk_offset(0));
  EXPECT_EQ(batches_[1].at.record_number, 6u);
  EXPECT_EQ(batches_[1].at.chunk_offset, chunk_offset(1));
  EXPECT_FALSE(batches_[1].at.settled);
  EXPECT_EQ(batches_[3].objects, std::vector<std::string>{"o10"});
  EXPECT_EQ(batches_[3].at.record_number, 10u);
  EXPECT_EQ(batches_[3].at.chunk_offset, chunk_offset(2));
  EXPECT_TRUE(batches_[3].at.settled);  // a file no longer written, read to its end
  EXPECT_EQ(report.tally.rows, 10u);
  EXPECT_EQ(report.tally.events, 10u);

  // From a checkpoint on: the records after it, and the watermark counts the older ones.
  request.from = batches_[1].at;
  request.watermark = events::Timestamp(std::chrono::seconds(1767225600LL + 8));
  request.batch_rows = 100;
  report = read(request);
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0].objects, (std::vector<std::string>{"o9", "o10"}));
  EXPECT_EQ(report.tally.events, 4u);
  EXPECT_EQ(report.tally.skipped_older, 2u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(EvtxLogTest, AGrowingFileIsSettledOnlyByAReadThatFindsNothingNew) {
  // Records added to the last chunk leave the file's size as it was: only a read that found
  // nothing new may say that the file, as it stands, has been read.
  write_evtx(path_, 5, 0);
  auditlog::EvtxReadRequest request;  // may grow
  read(request);
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0].objects.size(), 5u);
  EXPECT_FALSE(batches_[0].at.settled);
  request.from = batches_[0].at;
  read(request);
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_TRUE(batches_[0].objects.empty());
  EXPECT_TRUE(batches_[0].at.settled);
  EXPECT_EQ(batches_[0].at.record_number, 5u);
}

TEST_F(EvtxLogTest, DamageThatEndsAGrowingFileWaitsForTheNextRead) {
  struct Case {
    const char* name;
    bool may_grow;
    std::size_t errors;
    std::uint64_t record_number;  // of the last checkpoint
    std::uint64_t chunk_offset;
  };
  const Case cases[] = {
      // Perhaps a chunk being written: no ERROR, and the next read looks at it again.
      {"the active file", true, 0, 8, chunk_offset(1)},
      // A file no longer written: reported, and the next read begins after it.
      {"an archive", false, 1, 8, chunk_offset(3)},
  };
  Damage damage;
  damage.chunks.push_back({2, Damage::Kind::records});
  write_evtx(path_, 12, 4, damage);  // the last chunk, records 9 to 12, is damaged
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    auditlog::EvtxReadRequest request;
    request.may_grow = c.may_grow;
    request.svm = "svm1";
    auto report = read(request);
    EXPECT_EQ(report.tally.rows, 8u);
    EXPECT_EQ(report.tally.damaged, c.errors);
    auto got = errors();
    ASSERT_EQ(got.size(), c.errors);
    if (c.errors > 0) {
      EXPECT_EQ(got[0].rfind(fmt::format("ERROR - [svm1] Error reading EVTX file {} at byte {}: "
                                         "corrupt chunk",
                                         path_.string(), chunk_offset(2)),
                             0),
                0u)
          << got[0];
    }
    EXPECT_EQ(report.checkpoint.record_number, c.record_number);
    EXPECT_EQ(report.checkpoint.chunk_offset, c.chunk_offset);
    EXPECT_EQ(report.checkpoint.settled, !c.may_grow);
  }
}

TEST_F(EvtxLogTest, RecordsMissingFromTheNumberingAreAWarningAtTheRecordAfterThem) {
  // The file holds records 10 to 12 where a read stopped after record 3: nothing damaged was
  // found, so it is said at record 10, and it is no damage.
  {
    evtx_writer::Writer w(path_.string(), {0, 10});
    for (int n = 10; n <= 12; ++n) w.add(event(n), 0);
    w.finish();
  }
  auditlog::EvtxReadRequest request;
  request.from = {3, chunk_offset(0), false};
  auto report = read(request);
  EXPECT_EQ(report.tally.rows, 3u);
  EXPECT_EQ(report.tally.damaged, 0u);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(sink_.messages(logging::Level::warning),
            std::vector<std::string>{fmt::format(
                "{} at byte {}: record 10 follows record 3; no records numbered 4 to 9 are in "
                "the file",
                path_.string(), record_offsets(path_, 0)[0])});
  // A file read from its start may begin with any number.
  sink_.clear();
  report = read({});
  EXPECT_EQ(report.tally.damaged, 0u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(EvtxLogTest, ARecordThatEndsInTheLastBytesOfItsChunkIsRead) {
  // libevtx 20181227 passes over such a record without a word.
  auto free_space = [&](std::size_t chunk) {
    std::string header = read_file(path_).substr(chunk_offset(chunk), 56);
    auto u32 = [&](std::size_t at) {
      return std::uint32_t(static_cast<unsigned char>(header[at])) |
             std::uint32_t(static_cast<unsigned char>(header[at + 1])) << 8 |
             std::uint32_t(static_cast<unsigned char>(header[at + 2])) << 16 |
             std::uint32_t(static_cast<unsigned char>(header[at + 3])) << 24;
    };
    return std::pair{evtx::CHUNK_SIZE - u32(48), u32(16) - u32(8) + 1};  // slack, records
  };
  write_evtx(path_, 2000, 0);
  const int fit = static_cast<int>(free_space(0).second);  // records in a full first chunk
  // The first chunk's last record grows by a character at a time until it ends in the last
  // two bytes.
  bool found = false;
  for (std::size_t length = 1; length < 2000 && !found; ++length) {
    evtx_writer::Writer w(path_.string(), {0, 1});
    for (int n = 1; n < fit; ++n) w.add(event(n), 0);
    w.add(event(fit, std::string(length, 'x')), 0);
    w.add(event(fit + 1), 0);
    w.finish();
    auto [slack, records] = free_space(0);
    ASSERT_EQ(records, static_cast<std::uint32_t>(fit)) << "the record went to the next chunk";
    found = slack <= 2;
  }
  ASSERT_TRUE(found);
  auto report = read({});
  EXPECT_EQ(report.tally.rows, static_cast<std::size_t>(fit + 1));
  EXPECT_EQ(report.tally.damaged, 0u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(EvtxLogTest, ARecordThatCannotBeDecodedCostsThatRecordAlone) {
  struct Case {
    const char* name;
    std::size_t patch;  // offset in record 2's binary XML
    unsigned char byte;
  };
  const Case cases[] = {
      {"an unknown token", 0, 0x3f},               // in place of the fragment header
      {"a template outside the chunk", 10, 0xff},  // its definition's offset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    write_evtx(path_, 3, 0);
    auto offsets = record_offsets(path_, 0);
    std::string bytes = read_file(path_);
    std::size_t at = offsets[1] + 24 + c.patch;
    bytes[at] = char(c.byte);
    if (c.patch == 10) bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = char(0xff);
    write_file(path_, bytes);
    reseal_chunk(path_, 0);
    auto report = read({});
    ASSERT_EQ(batches_.size(), 1u);
    EXPECT_EQ(batches_[0].objects, (std::vector<std::string>{"o1", "o3"}));
    EXPECT_EQ(report.tally.damaged, 1u);
    auto got = errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind(fmt::format("ERROR - Error reading EVTX file {} at byte {}: record 2 "
                                       "cannot be decoded (",
                                       path_.string(), offsets[1]),
                           0),
              0u)
        << got[0];
    EXPECT_EQ(report.checkpoint.record_number, 3u);
  }
}

TEST_F(EvtxLogTest, WhatIsNotQuiteAnEventIsSaidAndNeverDroppedInSilence) {
  // Record 2 holds another element than an Event; record 3 a UTF-16 surrogate without its pair
  // (written here as the surrogate's own three UTF-8 bytes).
  {
    evtx_writer::Writer w(path_.string(), {0, 1});
    w.add(event(1), 0);
    w.add(Element{"Notice", {}, "hello", {}, ""}, 0);
    w.add(event(3, "half \xed\xa0\x80 pair"), 0);
    w.add(Element{"Event", {{"xmlns", "urn:other", {}}}, "", {event(4).children}, ""}, 0);
    w.finish();
  }
  auto report = read({});
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0].objects, (std::vector<std::string>{"o1", "half \xef\xbf\xbd pair"}));
  EXPECT_EQ(report.tally.skipped_incomplete, 2u);
  EXPECT_EQ(report.tally.no_event, 2u);
  EXPECT_EQ(report.tally.damaged, 0u);
  EXPECT_EQ(sink_.messages(logging::Level::warning),
            (std::vector<std::string>{
                fmt::format("Skipping record 2 of {}: it holds no Event element (its root element "
                            "is <Notice>)",
                            path_.string()),
                fmt::format("Record 3 of {}: 1 unpaired UTF-16 surrogate(s) stored as U+FFFD",
                            path_.string()),
                fmt::format("Skipping record 4 of {}: its Event element is in the namespace "
                            "\"urn:other\", which is not read (events are read in Windows' event "
                            "namespace, ONTAP's audit-log namespace or none)",
                            path_.string())}));
}

TEST_F(EvtxLogTest, AWholeReadTellsTheFormatByTheSignature) {
  // The same rows from an EVTX file as from XML, whatever its name; a damaged chunk is one
  // ERROR, the others are read, and the read counts as failed.
  Damage damage;
  damage.chunks.push_back({1, Damage::Kind::records});
  path_ = dir_ / "audit_last.xml";  // the name says XML, the content EVTX
  write_evtx(path_, 9, 3, damage);
  auditlog::EventProcessor processor;
  events::Tally counts;
  auto rows =
      auditlog::process_log_data(path_.string(), auditlog::NAMESPACE, processor,
                                 events::Timestamp(std::chrono::seconds(1767225601)), &counts);
  std::vector<std::string> objects;
  for (const auto& row : rows) {
    objects.push_back(std::get<std::string>(*events::find(row, "object_name")));
  }
  EXPECT_EQ(objects, (std::vector<std::string>{"o2", "o3", "o7", "o8", "o9"}));
  EXPECT_EQ(counts.events, 6u);
  EXPECT_EQ(counts.skipped_older, 1u);
  EXPECT_EQ(counts.failed_files, 1u);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind(fmt::format("ERROR - Error reading EVTX file {} at byte {}: corrupt",
                                          path_.string(), chunk_offset(1)),
                              0),
            0u)
      << errors()[0];

  // Any other file is XML.
  sink_.clear();
  write_file(path_,
             "<Events xmlns='http://www.netapp.com/schemas/ONTAP/2007/AuditLog'><Event><System>"
             "<EventID>4663</EventID><TimeCreated SystemTime='2026-01-01T00:00:05Z'/></System>"
             "<EventData><Data Name='ObjectName'>x</Data></EventData></Event></Events>");
  rows = auditlog::process_log_data(path_.string(), auditlog::NAMESPACE, processor, std::nullopt,
                                    &counts);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*events::find(rows[0], "object_name")), "x");
  EXPECT_EQ(counts.failed_files, 0u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(EvtxLogTest, IdentityIsTheFirstRecordAndStaysAsRecordsAreAdded) {
  write_evtx(path_, 0, 0);  // a file header alone: nothing to know it by yet
  EXPECT_EQ(auditlog::evtx_identity(auditlog::LogFile(path_.string()), false), std::nullopt);
  write_evtx(path_, 3, 0);
  auto first = auditlog::evtx_identity(auditlog::LogFile(path_.string()), false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->substr(0, 4), std::string("**\0\0", 4));
  auto w = evtx_writer::Writer::append(path_.string(), {2, 1});
  for (int n = 4; n < 9; ++n) w.add(event(n), 0);
  w.finish();  // the file header and the first chunk's header have changed
  EXPECT_EQ(auditlog::evtx_identity(auditlog::LogFile(path_.string()), false), first);
  // Another file: another first record (its number and time are in it).
  evtx_writer::Writer other(path_.string(), {0, 1});
  other.add(event(50), 0);
  other.finish();
  EXPECT_NE(auditlog::evtx_identity(auditlog::LogFile(path_.string()), false), first);
}

TEST_F(EvtxLogTest, TheEndOfAFileIsFoundFromItsLastChunks) {
  write_evtx(path_, 10, 3);  // chunks of 3, 3, 3 and 1 records
  auto end = auditlog::evtx_end(auditlog::LogFile(path_.string()));
  EXPECT_EQ(end.record_number, 10u);
  EXPECT_EQ(end.chunk_offset, chunk_offset(3));
  EXPECT_TRUE(end.settled);
  // Nothing is read after it.
  auditlog::EvtxReadRequest request;
  request.from = end;
  read(request);
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_TRUE(batches_[0].objects.empty());
}

// Sets the numbers of the records of chunk `index`, in order, and reseals the chunk.
void renumber(const fs::path& path, std::size_t index, const std::vector<std::uint64_t>& numbers) {
  auto offsets = record_offsets(path, index);
  ASSERT_EQ(offsets.size(), numbers.size());
  std::string bytes = read_file(path);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    for (std::size_t b = 0; b < 8; ++b) bytes[offsets[i] + 8 + b] = char(numbers[i] >> (8 * b));
  }
  write_file(path, bytes);
  reseal_chunk(path, index);
}

TEST_F(EvtxLogTest, NumbersOutOfLineCostNoEventsAndAGapIsNoDamage) {
  constexpr std::uint64_t FAR = std::uint64_t(1) << 40;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> numbers;
    std::vector<std::string> warnings;  // {} for the byte offset of the record named
    std::size_t warned_record;
  };
  const Case cases[] = {
      {"a gap", {1, 2, 10, 11}, {"record 10 follows record 2; no records numbered 3 to 9"}, 2},
      {"one far above", {1, FAR, 3, 4}, {fmt::format("record {} follows record 1", FAR)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    write_evtx(path_, 4, 0);
    renumber(path_, 0, c.numbers);
    auto offsets = record_offsets(path_, 0);
    auto report = read({});
    ASSERT_EQ(batches_.size(), 1u);
    EXPECT_EQ(batches_[0].objects, (std::vector<std::string>{"o1", "o2", "o3", "o4"}));
    EXPECT_EQ(report.tally.damaged, 0u);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(report.checkpoint.record_number, c.numbers.back());
    auto warnings = sink_.messages(logging::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind(fmt::format("{} at byte {}: {}", path_.string(),
                                            offsets[c.warned_record], c.warnings[0]),
                                0),
              0u)
        << warnings[0];
  }
}

TEST_F(EvtxLogTest, AHostileChunkIsDamageAndTheNextChunksEventsAreRead) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(std::uint32_t)> make;
  };
  const Case cases[] = {
      {"templates 7 deep fanning out 7 ways", [](std::uint32_t at) { return fan_out(at, 7, 7); }},
      {"a 20,000-character name 500 times",
       [](std::uint32_t at) { return long_names(at, 20000, 500); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    // Record 1 is made large, to hold the hostile binary XML in its place.
    {
      evtx_writer::Writer w(path_.string(), {3, 1});
      for (int n = 1; n <= 6; ++n) w.add(event(n, n == 1 ? std::string(24000, 'x') : ""), 0);
      w.finish();
    }
    auto offsets = record_offsets(path_, 0);
    std::string bytes = read_file(path_);
    const std::uint64_t begin = offsets[0] + 24, end = offsets[1] - 4;
    std::vector<std::uint8_t> hostile = c.make(std::uint32_t(begin - chunk_offset(0)));
    ASSERT_LE(hostile.size(), end - begin);
    std::fill(bytes.begin() + std::ptrdiff_t(begin), bytes.begin() + std::ptrdiff_t(end), '\0');
    std::copy(hostile.begin(), hostile.end(), bytes.begin() + std::ptrdiff_t(begin));
    write_file(path_, bytes);
    reseal_chunk(path_, 0);

    auditlog::EvtxReadRequest request;
    request.chunk_hand_overs = true;
    auto report = read(request);
    // The hostile chunk gives no rows: its end hands over the position alone, past the
    // records that it cost.
    ASSERT_EQ(batches_.size(), 2u);
    EXPECT_TRUE(batches_[0].objects.empty());
    EXPECT_EQ(batches_[0].at.record_number, 3u);
    EXPECT_EQ(batches_[0].at.chunk_offset, chunk_offset(0));
    EXPECT_EQ(batches_[1].objects, (std::vector<std::string>{"o4", "o5", "o6"}));
    EXPECT_EQ(report.tally.damaged, 1u);
    auto got = errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind(fmt::format("ERROR - Error reading EVTX file {} at byte {}: record 1 "
                                       "cannot be decoded (the records of the chunk expand beyond",
                                       path_.string(), offsets[0]),
                           0),
              0u)
        << got[0];
    EXPECT_NE(got[0].find("it and the rest of its chunk are skipped"), std::string::npos);
  }
}

TEST_F(EvtxLogTest, DamageInTheChunkBeingWrittenWaitsWhateverFollowsIt) {
  // The file's last chunk is torn when the read begins; a new chunk is added during the read.
  Damage damage;
  damage.chunks.push_back({1, Damage::Kind::records});
  write_evtx(path_, 9, 3, damage);
  const std::string whole = read_file(path_);
  const std::size_t before = evtx::FILE_HEADER_SIZE + 2 * evtx::CHUNK_SIZE;
  struct Case {
    const char* name;
    bool may_grow;
    std::vector<std::string> objects;
    std::size_t errors;
  };
  const Case cases[] = {
      {"the active log", true, {"o1", "o2", "o3"}, 0},
      {"an archive", false, {"o1", "o2", "o3", "o7", "o8", "o9"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    write_file(path_, whole.substr(0, before));
    auditlog::LogFile file(path_.string());
    auditlog::EvtxReadRequest request;
    request.may_grow = c.may_grow;
    request.batch_rows = 3;  // handed over at the end of the first chunk
    std::vector<std::string> objects;
    auto report = auditlog::read_evtx_log(
        file, request, [&](std::vector<events::EventRow>& rows, const auditlog::EvtxCheckpoint&) {
          if (objects.empty()) write_file(path_, whole);  // the writer moves on meanwhile
          for (const auto& row : rows) {
            objects.push_back(std::get<std::string>(*events::find(row, "object_name")));
          }
        });
    EXPECT_EQ(objects, c.objects);
    EXPECT_EQ(errors().size(), c.errors);
    if (c.may_grow) {
      EXPECT_EQ(report.deferred, 1u);
      EXPECT_EQ(report.deferred_offset, chunk_offset(1));
      EXPECT_EQ(report.checkpoint.record_number, 3u);
      EXPECT_EQ(report.checkpoint.chunk_offset, chunk_offset(0));
    }
  }
}

}  // namespace
