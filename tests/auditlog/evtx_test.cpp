#include "auditlog/evtx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "auditlog/binxml.h"
#include "auditlog/xml.h"
#include "common/interrupt.h"
#include "common/interrupt_testing.h"
#include "evtx_writer.h"
#include "support/evtx_xml.h"
#include "support/support.h"
#include "support/xml_document.h"

using namespace testing_support;
using evtx_writer::Damage;
using evtx_writer::Element;

namespace {

const std::string WIN(evtx::EVENT_NAMESPACE_URI);

// An event as ONTAP writes it in EVTX, numbered by its object name.
Element event(int n, const std::string& object_name = "") {
  Element system{"System", {}, "", {}, ""};
  system.children.push_back({"EventID", {}, "4663", {}, ""});
  system.children.push_back(
      {"TimeCreated",
       {{"SystemTime", "2026-01-01T00:00:" + std::to_string(10 + n % 50) + "Z", {}}},
       "",
       {},
       ""});
  Element data{"EventData", {}, "", {}, ""};
  data.children.push_back({"Data",
                           {{"Name", "ObjectName", {}}},
                           object_name.empty() ? "/vol/file-" + std::to_string(n) : object_name,
                           {},
                           ""});
  return Element{"Event", {{"xmlns", WIN, {}}}, "", {system, data}, ""};
}

// Writes `count` events numbered from `first` (event n is record first + n), `per_chunk` to a
// chunk, then damages the file.
void write_evtx(const fs::path& path, int count, std::size_t per_chunk, const Damage& damage = {},
                std::uint64_t first = 1) {
  evtx_writer::Writer w(path.string(), {per_chunk, first});
  for (int n = 0; n < count; ++n) w.add(event(n), 0);
  w.finish(damage);
}

std::uint64_t chunk_offset(std::uint64_t index) {
  return evtx::FILE_HEADER_SIZE + index * evtx::CHUNK_SIZE;
}

struct Got {
  std::uint64_t number;
  std::string xml;
  std::uint64_t chunk_offset;
  bool recovered;
};

class Collect : public evtx::Visitor {
 public:
  void record(const evtx::Record& r) override {
    records.push_back({r.number, record_xml(r), r.chunk_offset, r.recovered});
  }
  bool damaged(const evtx::Damage& d) override {
    damage.push_back(d);
    return read_on;
  }

  std::vector<std::uint64_t> numbers() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : records) out.push_back(r.number);
    return out;
  }

  std::vector<Got> records;
  std::vector<evtx::Damage> damage;
  bool read_on = true;  // what damaged() answers
};

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (auto n = first; n <= last; ++n) out.push_back(n);
  return out;
}

// The object name in a record's XML, found the way the reader finds items: the first Data
// element in the event namespace whose Name is "ObjectName".
std::optional<std::string> object_name(const std::string& record_xml) {
  xml::NameTable names;
  xml::NameId data = names.add(xml::qualified_name(WIN, "Data"));
  testing_support::XmlDocument doc(record_xml, names, {"Name"});
  auto item = doc.root().find(data, "Name", "ObjectName");
  if (!item) return std::nullopt;
  return std::string(item->text());
}

class EvtxTest : public ::testing::Test {
 protected:
  evtx::WalkSummary walk(std::uint64_t after = 0, std::uint64_t from = evtx::FILE_HEADER_SIZE) {
    collect_ = Collect{};
    return evtx::walk_records(path_.string(), after, collect_, from);
  }

  TempDir dir_;
  fs::path path_ = dir_ / "audit_last.evtx";
  Collect collect_;
};

TEST_F(EvtxTest, RecordsComeInOrderWithTheirNumbersChunksAndEvents) {
  // 23 records, 5 to a chunk: the last chunk holds 3.
  write_evtx(path_, 23, 5, {}, 100);
  auto summary = walk();
  EXPECT_EQ(collect_.numbers(), range(100, 122));
  ASSERT_EQ(collect_.records.size(), 23u);
  for (std::size_t i = 0; i < collect_.records.size(); ++i) {
    const Got& r = collect_.records[i];
    SCOPED_TRACE(r.number);
    EXPECT_EQ(r.chunk_offset, chunk_offset(i / 5));
    EXPECT_FALSE(r.recovered);
    EXPECT_EQ(object_name(r.xml), "/vol/file-" + std::to_string(i));
  }
  EXPECT_TRUE(collect_.damage.empty());
  EXPECT_EQ(summary.chunks, 5u);
  EXPECT_EQ(summary.records, 23u);
  EXPECT_EQ(summary.damaged, 0u);
  EXPECT_EQ(summary.last_number, 122u);
}

TEST_F(EvtxTest, StartsAfterTheGivenRecordNumber) {
  write_evtx(path_, 12, 4);
  struct Case {
    std::uint64_t after;
    std::uint64_t first_passed;  // 0: none
  };
  const Case cases[] = {
      {0, 1},    // everything
      {1, 2},    // inside the first chunk
      {4, 5},    // at a chunk's end: the next chunk from its start
      {7, 8},    // inside a later chunk
      {11, 12},  // only the last record
      {12, 0},   // nothing new
      {500, 0},  // a position beyond the file (an older file at the path)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    auto summary = walk(c.after);
    EXPECT_EQ(collect_.numbers(),
              c.first_passed == 0 ? std::vector<std::uint64_t>{} : range(c.first_passed, 12));
    EXPECT_EQ(summary.last_number, 12u);  // the file's last record, passed on or not
    EXPECT_EQ(summary.chunks, 3u);
  }
}

TEST_F(EvtxTest, StartsAtTheChunkThatHoldsTheGivenOffset) {
  Damage damage;
  damage.chunks.push_back({0, Damage::Kind::records});
  write_evtx(path_, 12, 4, damage);  // chunk 0 (records 1 to 4) is corrupt
  struct Case {
    const char* name;
    std::uint64_t from;
    std::uint64_t after;
    std::vector<std::uint64_t> passed;
    std::size_t damaged;
  };
  const Case cases[] = {
      {"the file header: every chunk", 0, 0, range(5, 12), 1},
      {"the first chunk", chunk_offset(0), 0, range(5, 12), 1},
      {"the second chunk", chunk_offset(1), 0, range(5, 12), 0},
      {"inside the second chunk", chunk_offset(1) + 700, 6, range(7, 12), 0},
      {"the last chunk", chunk_offset(2), 0, range(9, 12), 0},
      {"beyond the end", chunk_offset(3), 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto summary = walk(c.after, c.from);
    EXPECT_EQ(collect_.numbers(), c.passed);
    EXPECT_EQ(collect_.damage.size(), c.damaged);
    EXPECT_EQ(summary.damaged, c.damaged);
  }
}

TEST_F(EvtxTest, CorruptChunkIsReportedAtItsOffsetAndTheOthersAreRead) {
  struct Case {
    const char* name;
    Damage::Kind kind;
  };
  const Case cases[] = {{"bytes flipped in the records", Damage::Kind::records},
                        {"bytes flipped in the signature", Damage::Kind::header}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Damage damage;
    damage.chunks.push_back({1, c.kind});
    write_evtx(path_, 15, 5, damage);  // chunk 1 holds records 6 to 10
    auto summary = walk();
    auto want = range(1, 5);
    for (auto n : range(11, 15)) want.push_back(n);
    EXPECT_EQ(collect_.numbers(), want);
    ASSERT_EQ(collect_.damage.size(), 1u);
    EXPECT_EQ(collect_.damage[0].offset, chunk_offset(1));
    EXPECT_NE(collect_.damage[0].message.find("corrupt chunk"), std::string::npos)
        << collect_.damage[0].message;
    EXPECT_EQ(summary.damaged, 1u);
    EXPECT_EQ(summary.chunks, 3u);
  }
}

TEST_F(EvtxTest, FileCaughtWhileBeingWrittenGivesItsRecoveredRecords) {
  struct Case {
    const char* name;
    Damage damage;
    std::uint64_t last_passed;
    std::vector<std::uint64_t> recovered;
  };
  const Case cases[] = {
      // Records 10 and 11 are in the last chunk's data, but its header counts up to 9.
      {"headers not updated", {{}, 2, false, false}, 11, {10, 11}},
      // Record 11 is half written: it is neither passed on nor reported.
      {"last record half written", {{}, 1, true, false}, 10, {10}},
      // The file ends where the last chunk's data end.
      {"last chunk cut short", {{}, 0, false, true}, 11, {}},
      {"all of them", {{}, 1, true, true}, 10, {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_evtx(path_, 11, 4, c.damage);  // chunks of 4, 4 and 3 records
    auto summary = walk();
    EXPECT_EQ(collect_.numbers(), range(1, c.last_passed));
    std::vector<std::uint64_t> recovered;
    for (const auto& r : collect_.records) {
      if (r.recovered) recovered.push_back(r.number);
    }
    EXPECT_EQ(recovered, c.recovered);
    EXPECT_TRUE(collect_.damage.empty());
    EXPECT_EQ(summary.last_number, c.last_passed);
    // Reading on from the last record passed finds nothing more; from a recovered one, the
    // recovered ones after it.
    walk(c.last_passed);
    EXPECT_TRUE(collect_.records.empty());
    if (!c.recovered.empty()) {
      walk(c.recovered.front(), chunk_offset(2));
      EXPECT_EQ(collect_.numbers(),
                std::vector<std::uint64_t>(c.recovered.begin() + 1, c.recovered.end()));
    }
  }
}

TEST_F(EvtxTest, EscapedAndNonAsciiValuesComeBackAsTheyWereWritten) {
  const std::string names[] = {"a&b <c> \"d\" 'e'", "M\xc3\xbcller \xe6\x97\xa5\xe6\x9c\xac",
                               " two  spaces ", "tab\there", "&", "<", ">", "\n", "a\r\nb\rc",
                               "\xf0\x9f\x98\x80",  // beyond the BMP
                               // Larger, rendered, than any ordinary record.
                               std::string(20000, 'x')};
  evtx_writer::Writer w(path_.string(), {});
  for (const auto& n : names) w.add(event(0, n), 0);
  w.finish();
  walk();
  EXPECT_TRUE(collect_.damage.empty());
  ASSERT_EQ(collect_.records.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i].substr(0, 40));
    EXPECT_EQ(object_name(collect_.records[i].xml), names[i]);
  }
}

TEST_F(EvtxTest, RecordWithBrokenFramingInASoundChunkCostsThatRecordAlone) {
  struct Case {
    const char* name;
    std::size_t record;  // the record damaged: 2 is record 3
    bool closing;        // its closing size copy; else its first bytes (signature, number)
    std::size_t patch;   // offset in the record of the four bytes set
    char byte;
    std::vector<std::uint64_t> passed;
    const char* message;
  };
  const Case cases[] = {
      // The size at the record's end no longer matches: the next record is found by its
      // signature.
      {"its closing size",
       2,
       true,
       0,
       0,
       {1, 2, 4, 5},
       "a record whose framing is broken, skipped"},
      {"its signature",
       2,
       false,
       0,
       '#',
       {1, 2, 4, 5},
       "a record whose framing is broken, skipped"},
      // Nothing whole follows the last record: the rest of the chunk is what it costs.
      {"the last record's closing size",
       4,
       true,
       0,
       0,
       {1, 2, 3, 4},
       "a record whose framing is broken; the rest of its chunk is skipped"},
      // Record 3 numbered 1: it cannot come after record 2.
      {"its number", 2, false, 8, 1, {1, 2, 4, 5}, "record 1 comes after record 2, skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_evtx(path_, 5, 0);
    auto offsets = record_offsets(path_, 0);
    ASSERT_EQ(offsets.size(), 5u);
    std::string bytes = read_file(path_);
    std::size_t at = offsets[c.record] + c.patch;
    if (c.closing) {
      std::size_t size = std::uint8_t(bytes[offsets[c.record] + 4]) |
                         std::size_t(std::uint8_t(bytes[offsets[c.record] + 5])) << 8;
      at = offsets[c.record] + size - 4;
    }
    bytes[at] = c.byte;
    bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = 0;
    if (c.patch == 8) bytes[at + 4] = bytes[at + 5] = bytes[at + 6] = bytes[at + 7] = 0;
    write_file(path_, bytes);
    reseal_chunk(path_, 0);
    walk();
    EXPECT_EQ(collect_.numbers(), c.passed);
    ASSERT_EQ(collect_.damage.size(), 1u);
    EXPECT_EQ(collect_.damage[0].offset, offsets[c.record]);
    EXPECT_NE(collect_.damage[0].message.find(c.message), std::string::npos)
        << collect_.damage[0].message;
  }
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

TEST_F(EvtxTest, RecordNumbersOrderNothingButTheResumePoint) {
  constexpr std::uint64_t FAR = std::uint64_t(1) << 40;
  struct Case {
    const char* name;
    std::size_t per_chunk;  // 0: one chunk
    std::vector<std::uint64_t> numbers;
    std::uint64_t after;
    std::vector<std::uint64_t> passed;
    std::size_t damaged;
  };
  const Case cases[] = {
      // A record numbered far above the others costs nothing but itself; what follows is read.
      {"one far above", 0, {1, FAR, 3, 4}, 0, {1, FAR, 3, 4}, 0},
      {"one far above, its chunk's last", 2, {1, FAR, 3, 4}, 0, {1, FAR, 3, 4}, 0},
      {"a gap", 0, {1, 2, 10, 11}, 0, {1, 2, 10, 11}, 0},
      // Resuming where an earlier read ended: after that record, by its place.
      {"resumed after the one far above", 0, {1, FAR, 3, 4}, FAR, {3, 4}, 0},
      {"resumed after the one far above, its chunk's last", 2, {1, FAR, 3, 4}, FAR, {3, 4}, 0},
      {"resumed after the one that follows it", 0, {1, FAR, 3, 4}, 3, {4}, 0},
      // Going back below the records before is damage, in a chunk and across chunks.
      {"one below the one before", 0, {1, 2, 1, 4, 5}, 0, {1, 2, 4, 5}, 1},
      {"a chunk below the one before", 2, {1, 2, 1, 2}, 0, {1, 2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_evtx(path_, int(c.numbers.size()), c.per_chunk);
    std::size_t per_chunk = c.per_chunk == 0 ? c.numbers.size() : c.per_chunk;
    for (std::size_t first = 0, index = 0; first < c.numbers.size(); first += per_chunk, ++index) {
      renumber(
          path_, index,
          std::vector<std::uint64_t>(
              c.numbers.begin() + std::ptrdiff_t(first),
              c.numbers.begin() + std::ptrdiff_t(std::min(first + per_chunk, c.numbers.size()))));
    }
    auto summary = walk(c.after);
    EXPECT_EQ(collect_.numbers(), c.passed);
    EXPECT_EQ(collect_.damage.size(), c.damaged);
    EXPECT_EQ(summary.last_number,
              c.passed.empty() ? std::optional<std::uint64_t>() : c.passed.back());
  }
}

TEST_F(EvtxTest, AChunkNumberedBelowTheChunksBeforeItIsDamage) {
  // The second chunk's records 4, 5 and 6 numbered 2, 3 and 4: the first two would take the
  // read back over records it has passed.
  write_evtx(path_, 6, 3);
  auto offsets = record_offsets(path_, 1);
  ASSERT_EQ(offsets.size(), 3u);
  std::string bytes = read_file(path_);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::uint64_t number = 2 + i;
    for (std::size_t b = 0; b < 8; ++b) bytes[offsets[i] + 8 + b] = char(number >> (8 * b));
  }
  write_file(path_, bytes);
  reseal_chunk(path_, 1);
  walk();
  EXPECT_EQ(collect_.numbers(), range(1, 4));
  ASSERT_EQ(collect_.damage.size(), 2u);
  EXPECT_EQ(collect_.damage[0].offset, offsets[0]);
  EXPECT_NE(collect_.damage[0].message.find("record 2 comes after record 3, skipped"),
            std::string::npos)
      << collect_.damage[0].message;
}

// The decoder's work on each chunk of a file.
class ChunkWork : public evtx::Visitor {
 public:
  void record(const evtx::Record& r) override {
    struct Quiet final : xml::Handler {
      void start_element(const char*, const char**) override {}
      void end_element() override {}
      void text(const char*, std::size_t) override {}
    } quiet;
    if (chunks.empty() || r.chunk_offset != chunks.back().first)
      chunks.push_back({r.chunk_offset, {}});
    binxml::Work before = decoder_.work();
    decoder_.decode(r.chunk, r.begin, r.end, quiet);  // an ordinary record is never damage
    chunks.back().second.steps += decoder_.work().steps - before.steps;
    chunks.back().second.output += decoder_.work().output - before.output;
  }
  bool damaged(const evtx::Damage& d) override {
    ADD_FAILURE() << d.message;
    return true;
  }
  std::vector<std::pair<std::uint64_t, binxml::Work>> chunks;

 private:
  binxml::Decoder decoder_;
};

TEST_F(EvtxTest, TheLargestOrdinaryEventsStayFarBelowTheChunksBudget) {
  // An event as ONTAP writes it with `items` Data elements of `size` characters each.
  auto ontap = [](int items, std::size_t size, const std::string& unit) {
    Element e = event(1);
    Element& data = e.children[1];
    data.children.clear();
    for (int i = 0; i < items; ++i) {
      std::string value;
      for (std::size_t k = 0; k < size; ++k) value += unit;
      data.children.push_back({"Data", {{"Name", "Item" + std::to_string(i), {}}}, value, {}, ""});
    }
    return e;
  };
  struct Case {
    const char* name;
    Element event;
    bool windows_types;
  };
  const Case cases[] = {
      // Many small records: the names of the template weigh most against the bytes.
      {"30 short items, as many as fit", ontap(30, 1, "a"), true},
      {"30 empty items, as many as fit", ontap(30, 0, "a"), false},
      {"records of 32 KiB", ontap(2, 8000, "a"), true},
      // The longest value a chunk holds, each character three bytes of UTF-8.
      {"a value as long as a chunk holds", ontap(1, 32000, "\xe2\x82\xac"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      evtx_writer::Options options{0, 1};
      options.windows_types = c.windows_types;
      evtx_writer::Writer w(path_.string(), options);
      while (w.chunk_count() < 3) w.add(c.event, 0);
      w.finish();
    }
    ChunkWork work;
    evtx::walk_records(path_.string(), 0, work);
    ASSERT_GE(work.chunks.size(), 2u);
    for (const auto& [offset, spent] : work.chunks) {
      SCOPED_TRACE(offset);
      EXPECT_LT(spent.steps * 8, binxml::MAX_CHUNK_STEPS) << spent.steps;
      EXPECT_LT(spent.output * 4, binxml::MAX_CHUNK_OUTPUT) << spent.output;
    }
  }
}

TEST_F(EvtxTest, DamageThatATornReadMayMakeInTheLastChunkIsToldAndCanEndTheWalk) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool last_chunk;
  };
  const Case cases[] = {
      {"a corrupt last chunk",
       [&] {
         write_evtx(path_, 6, 3, Damage{{{1, Damage::Kind::records}}});
       },
       true},
      {"a corrupt chunk before the last",
       [&] {
         write_evtx(path_, 6, 3, Damage{{{0, Damage::Kind::records}}});
       },
       false},
      {"a record that the end of the file cuts",
       [&] {
         write_evtx(path_, 6, 0);
         fs::resize_file(path_, record_offsets(path_, 0)[4] + 40);
       },
       true},
      // The checksums vouch for the chunk as it is: no torn read.
      {"a broken record in a sound last chunk",
       [&] {
         write_evtx(path_, 6, 0);
         std::string bytes = read_file(path_);
         bytes[record_offsets(path_, 0)[2]] = '#';
         write_file(path_, bytes);
         reseal_chunk(path_, 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    walk();
    ASSERT_EQ(collect_.damage.size(), 1u);
    EXPECT_EQ(collect_.damage[0].last_chunk, c.last_chunk);
  }
  // A visitor that answers false ends the walk at the damage.
  write_evtx(path_, 9, 3, Damage{{{1, Damage::Kind::records}}});
  Collect stop;
  stop.read_on = false;
  evtx::walk_records(path_.string(), 0, stop);
  EXPECT_EQ(stop.numbers(), range(1, 3));
  walk();
  EXPECT_EQ(collect_.numbers(), (std::vector<std::uint64_t>{1, 2, 3, 7, 8, 9}));
}

TEST_F(EvtxTest, ChunkCutShortGivesItsCompleteRecordsAndReportsTheCutOne) {
  // An archive whose last chunk the end of the file cuts within its records: the chunk's
  // checksum cannot be checked, its whole records are read, and the cut one is reported.
  write_evtx(path_, 6, 0);
  auto offsets = record_offsets(path_, 0);
  fs::resize_file(path_, offsets[4] + 40);
  walk();
  EXPECT_EQ(collect_.numbers(), range(1, 4));
  ASSERT_EQ(collect_.damage.size(), 1u);
  EXPECT_EQ(collect_.damage[0].offset, offsets[4]);
  EXPECT_NE(collect_.damage[0].message.find("the end of the file cuts short"), std::string::npos)
      << collect_.damage[0].message;
}

TEST_F(EvtxTest, FileThatIsNotEvtxIsRefused) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"an XML audit log", "<?xml version=\"1.0\"?><Events/>"},
      {"an empty file", ""},
      {"the signature cut short", std::string("ElfFil")},
      {"a chunk without a file header", std::string("ElfChnk\0", 8) + std::string(100, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, c.content);
    EXPECT_FALSE(evtx::is_evtx(path_.string()));
    try {
      walk();
      ADD_FAILURE() << "no exception";
    } catch (const evtx::NotEvtx& e) {
      EXPECT_EQ(std::string(e.what()),
                "not an EVTX file (no \"ElfFile\" signature): " + path_.string());
    }
  }
  write_evtx(path_, 1, 0);
  EXPECT_TRUE(evtx::is_evtx(path_.string()));
  EXPECT_FALSE(evtx::is_evtx((dir_ / "missing.evtx").string()));
  EXPECT_FALSE(evtx::is_evtx(dir_.path().string()));  // a directory
}

TEST_F(EvtxTest, MissingFileAndUnreadablePathThrow) {
  Collect collect;
  EXPECT_THROW(evtx::walk_records((dir_ / "missing.evtx").string(), 0, collect), xml::FileNotFound);
  EXPECT_THROW(evtx::walk_records(dir_.path().string(), 0, collect), std::system_error);
  // A FIFO without a writer neither hangs the walk nor counts as EVTX.
  auto fifo = dir_ / "fifo.evtx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(evtx::is_evtx(fifo.string()));
  EXPECT_THROW(evtx::walk_records(fifo.string(), 0, collect), std::system_error);
}

TEST_F(EvtxTest, FileWithoutChunksOrWithAnEmptyChunkHasNoRecords) {
  write_evtx(path_, 0, 0);  // the file header alone
  auto summary = walk();
  EXPECT_EQ(summary.chunks, 0u);
  EXPECT_TRUE(collect_.records.empty());
  EXPECT_TRUE(collect_.damage.empty());
  // A chunk of zero bytes after the data: space not written yet.
  write_evtx(path_, 3, 0);
  fs::resize_file(path_, fs::file_size(path_) + evtx::CHUNK_SIZE);
  summary = walk();
  EXPECT_EQ(collect_.numbers(), range(1, 3));
  EXPECT_EQ(summary.chunks, 1u);
  EXPECT_TRUE(collect_.damage.empty());
}

TEST_F(EvtxTest, AppendedRecordsFollowInTheLastChunkAndNewOnes) {
  write_evtx(path_, 3, 0);
  auto w = evtx_writer::Writer::append(path_.string(), {4, 1});  // chunks of at most 4
  for (int n = 3; n < 9; ++n) w.add(event(n), 0);
  w.finish();
  walk();
  EXPECT_EQ(collect_.numbers(), range(1, 9));
  ASSERT_EQ(collect_.records.size(), 9u);
  EXPECT_EQ(collect_.records[3].chunk_offset, chunk_offset(0));  // the first chunk filled up
  EXPECT_EQ(collect_.records[4].chunk_offset, chunk_offset(1));
  EXPECT_EQ(collect_.records[8].chunk_offset, chunk_offset(2));
  EXPECT_EQ(object_name(collect_.records[8].xml), "/vol/file-8");
}

TEST_F(EvtxTest, VisitorExceptionEndsTheWalk) {
  write_evtx(path_, 5, 0);
  struct Stop : evtx::Visitor {
    void record(const evtx::Record& r) override {
      if (r.number == 2) throw std::runtime_error("stop");
      ++seen;
    }
    bool damaged(const evtx::Damage&) override { return true; }
    int seen = 0;
  } stop;
  EXPECT_THROW(evtx::walk_records(path_.string(), 0, stop), std::runtime_error);
  EXPECT_EQ(stop.seen, 1);
}

TEST_F(EvtxTest, InterruptPassesThrough) {
  write_evtx(path_, 5, 2);
  EXPECT_EXIT(
      {
        struct Interrupting : evtx::Visitor {
          void record(const evtx::Record&) override { interrupt::set_requested_for_tests(true); }
          bool damaged(const evtx::Damage&) override { return true; }
        } visitor;
        try {
          evtx::walk_records(path_.string(), 0, visitor);
        } catch (const interrupt::Interrupted&) {
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
