/*
 * Looks up files, each given by inode, leading text and format, in one fixed list of saved
 * positions and checks which index comes back, or that none does.
 */
#include "ingest/positions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The offset differs from entry to entry, but the test compares indexes, so it serves only to tell
// the entries apart for a reader.
store::FilePosition xml(std::uint64_t inode, std::string head, std::uint64_t offset) {
  store::FilePosition p;
  p.inode = inode;
  p.head = std::move(head);
  p.place = store::XmlPlace{"<Events>", offset, "x"};
  return p;
}

// The record identity goes into the same head field that holds leading text for XML; the type put
// into place is what sets the formats apart.
store::FilePosition evtx(std::uint64_t inode, std::string identity, std::uint64_t record) {
  store::FilePosition p;
  p.inode = inode;
  p.head = std::move(identity);
  p.place = store::EvtxPlace{record, 4096};
  return p;
}

TEST(KnownPosition, IsTheLastSavedOfTheFileInItsFormat) {
  // In the order they were saved. The first and third both begin the XML file "<Events>ab..."
  // of inode 7: the short head was saved while the file held no more.
  const std::vector<store::FilePosition> positions = {
      xml(7, "<Events>", 10),   xml(8, "<Events>a", 20),  xml(7, "<Events>ab", 30),
      evtx(7, "record one", 1), evtx(9, "record one", 2), xml(7, "<Other>", 40),
  };
  struct Case {
    const char* name;
    std::uint64_t inode;
    std::string head;
    bool evtx;
    std::optional<std::size_t> want;
  };
  // Inode 7 with "<Events>abc" starts with the heads at 0 and 2, so 2 wins; "<Events>a-z" does not
  // start with "<Events>ab", which leaves 0.
  const Case cases[] = {
      {"two begin the file: the one saved last", 7, "<Events>abc", false, 2},
      {"one begins the file", 7, "<Events>a-z", false, 0},
      {"its head is the whole file", 8, "<Events>a", false, 1},
      {"a shorter file than the head", 8, "<Events>", false, std::nullopt},
      {"another inode", 10, "<Events>abc", false, std::nullopt},
      {"an EVTX file by its identity", 7, "record one", true, 3},
      {"an identity that only begins the same", 7, "record one and more", true, std::nullopt},
      {"an XML file is no EVTX file", 7, "<Other>", true, std::nullopt},
      {"an EVTX file is no XML file", 9, "record one", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ingest::known_position(positions, c.inode, c.head, c.evtx), c.want);
  }
}

}  // namespace
