// The EVTX writer's refusals: what it cannot write, damage that does not fit the file, and
// files it will not append to. What it writes is checked against libevtx by the reader's
// tests and against evtxexport and python-evtx by Tools.Xml2EvtxCrossCheck.
#include "evtx_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/support.h"

using namespace testing_support;
using evtx_writer::Damage;
using evtx_writer::Element;
using evtx_writer::Writer;
using evtx_writer::WriterError;

namespace {

Element event(const std::string& value = "v") {
  Element data{"Data", {{"Name", "ObjectName", {}}}, value, {}, ""};
  return Element{"Event", {}, "", {Element{"EventData", {}, "", {data}, ""}}, ""};
}

// Writes `count` events, `per_chunk` to a chunk, and finishes with `damage`.
void write(const fs::path& path, int count, std::size_t per_chunk, const Damage& damage = {}) {
  Writer w(path.string(), {per_chunk, 1});
  for (int i = 0; i < count; ++i) w.add(event(), 0);
  w.finish(damage);
}

TEST(EvtxWriter, RefusesWhatItCannotWrite) {
  TempDir dir;
  auto path = dir / "out.evtx";
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* message;  // the start of what() on the exception
  };
  const Case cases[] = {
      {"an event larger than a chunk",
       [&] { Writer(path.string(), {}).add(event(std::string(32700, 'x')), 0); },
       "an event does not fit in one chunk"},
      {"more unflushed records than the last chunk holds but one",
       [&] {
         write(path, 7, 4, {{}, 3, false, false});
       },
       "the last chunk holds 3 records: too few to leave 3 uncounted"},
      {"a torn record and unflushed ones filling the last chunk",
       [&] {
         write(path, 2, 0, {{}, 1, true, false});
       },
       "the last chunk holds 2 records: too few to leave 2 uncounted"},
      {"damage to a chunk that does not exist",
       [&] {
         write(path, 5, 4, {{{2, Damage::Kind::records}}, 0, false, false});
       },
       "no chunk 2 to damage: the file has 2"},
      {"a record after the file is finished",
       [&] {
         Writer w(path.string(), {});
         w.finish();
         w.add(event(), 0);
       },
       "the file is finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.act();
      ADD_FAILURE() << "no exception";
    } catch (const WriterError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(EvtxWriter, AppendsOnlyToAFileItFinishedWithoutDamage) {
  TempDir dir;
  auto path = dir / "out.evtx";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  const Case cases[] = {
      {"not an EVTX file", [&] { write_file(path, std::string(8192, 'x')); }, "not an EVTX file"},
      {"shorter than a file header", [&] { write_file(path, "ElfFile"); },
       "shorter than a file header"},
      {"records left unflushed",
       [&] {
         write(path, 5, 0, {{}, 1, false, false});
       },
       "the file is marked dirty or full"},
      {"a last chunk cut short",
       [&] {
         write(path, 5, 0, {{}, 0, false, true});
       },
       "its size is not that of its chunks"},
      {"a damaged last chunk header",
       [&] {
         write(path, 5, 0, {{{0, Damage::Kind::header}}, 0, false, false});
       },
       "its last chunk has no chunk signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    try {
      Writer::append(path.string(), {});
      ADD_FAILURE() << "no exception";
    } catch (const WriterError& e) {
      EXPECT_EQ(std::string(e.what()), path.string() + ": cannot append: " + c.why);
    }
  }
  // A file finished without damage takes more records, numbered on.
  write(path, 5, 0);
  auto w = Writer::append(path.string(), {});
  EXPECT_EQ(w.add(event(), 0), 6u);
  w.finish();
  EXPECT_EQ(w.chunk_count(), 1u);
}

// Times become FILETIME values only when their instant does not depend on a time zone, and
// a FILETIME is rendered back as Windows renders it.
TEST(EvtxWriter, ReadsAndRendersTimes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;  // the FILETIME
    const char* rendered;               // render_filetime(want)
  };
  constexpr std::uint64_t Y2026 = 134116992000000000;  // 2026-01-01T00:00:00Z
  const Case cases[] = {
      {"2026-01-01T00:00:00.123456700Z", Y2026 + 1234567, "2026-01-01T00:00:00.123456700Z"},
      {"2026-01-01 00:00:00,12345678Z", Y2026 + 1234567, "2026-01-01T00:00:00.123456700Z"},
      {"2026-01-01T02:00:00.5+02:00", Y2026 + 5000000, "2026-01-01T00:00:00.500000000Z"},
      {"2025-12-31T23:30:00-00:30", Y2026, "2026-01-01T00:00:00.000000000Z"},
      {"1601-01-01T00:00:00Z", 0, "1601-01-01T00:00:00.000000000Z"},
      {"2024-02-29T23:59:59.9999999Z", 133537247999999999, "2024-02-29T23:59:59.999999900Z"},
      {"9999-12-31T23:59:59.9999999Z", 2650467743999999999, "9999-12-31T23:59:59.999999900Z"},
      {"2026-01-01T00:00:00", std::nullopt, ""},  // local time: depends on the zone
      {"2026-01-01T00:00:00.Z", std::nullopt, ""},
      {"2025-02-29T00:00:00Z", std::nullopt, ""},
      {"2026-01-01T24:00:00Z", std::nullopt, ""},
      {"2026-01-01T00:00:00+24:00", std::nullopt, ""},
      {"2026-01-01T00:00:00+0200", std::nullopt, ""},
      {"1601-01-01T00:30:00+01:00", std::nullopt, ""},  // before 1601 in UTC
      {"9999-12-31T23:30:00-01:00", std::nullopt, ""},  // after 9999
      {"2026-01-01T00:00:00Z ", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = evtx_writer::filetime_from_text(c.text);
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_EQ(evtx_writer::render_filetime(*got), c.rendered);
    }
  }
}

}  // namespace
