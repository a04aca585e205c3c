// The division of the entries among collectors, and the membership against a real server.
#include "fleet/fleet.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "common/log.h"
#include "store/store.h"
#include "support/db.h"

using namespace testing_support;
using fleet::MemberId;

namespace {

std::vector<std::string> entries(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i)
    keys.push_back(fleet::entry_key(fmt::format("svm{}", i), "audit_last.xml"));
  return keys;
}

std::vector<MemberId> random_members(std::mt19937& random, int n) {
  std::vector<MemberId> ids;
  while (static_cast<int>(ids.size()) < n) {
    MemberId id = random();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

// Entry key -> member id.
std::map<std::string, MemberId> owners(const std::vector<std::string>& keys,
                                       const std::vector<MemberId>& members) {
  std::vector<std::size_t> owner = fleet::divide(keys, members);
  std::map<std::string, MemberId> out;
  for (std::size_t i = 0; i < keys.size(); ++i) out[keys[i]] = members.at(owner.at(i));
  return out;
}

}  // namespace

TEST(FleetDivide, EveryEntryToOneMemberInSharesThatDifferByOneAtMost) {
  struct Case {
    int entries;
    int members;
  };
  const Case cases[] = {{12, 3}, {50, 8}, {50, 7}, {50, 1}, {5, 8}, {0, 3}, {13, 2}};
  std::mt19937 random(7);
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(fmt::format("{} entries, {} members, round {}", c.entries, c.members, round));
      std::vector<MemberId> members = random_members(random, c.members);
      std::vector<std::size_t> owner = fleet::divide(entries(c.entries), members);
      ASSERT_EQ(owner.size(), static_cast<std::size_t>(c.entries));
      std::vector<int> share(members.size());
      for (std::size_t o : owner) ++share.at(o);
      auto [low, high] = std::minmax_element(share.begin(), share.end());
      EXPECT_LE(*high - *low, 1);
      EXPECT_EQ(*high, (c.entries + c.members - 1) / c.members);
    }
  }
}

TEST(FleetDivide, TheSameInAnyOrder) {
  std::mt19937 random(11);
  std::vector<std::string> keys = entries(50);
  std::vector<MemberId> members = random_members(random, 8);
  auto want = owners(keys, members);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::shuffle(keys.begin(), keys.end(), random);
    std::shuffle(members.begin(), members.end(), random);
    EXPECT_EQ(owners(keys, members), want);
  }
}

// A member that leaves hands its entries to the others; theirs stay mostly where they were,
// so that a takeover moves little more than what it must.
TEST(FleetDivide, AMemberLeavingMovesFewOtherEntries) {
  std::mt19937 random(13);
  const std::vector<std::string> keys = entries(50);
  int moved = 0, kept = 0;
  for (int round = 0; round < 50; ++round) {
    std::vector<MemberId> members = random_members(random, 8);
    auto before = owners(keys, members);
    MemberId gone = members[round % members.size()];
    members.erase(std::find(members.begin(), members.end(), gone));
    auto after = owners(keys, members);
    for (const auto& [key, owner] : before) {
      if (owner == gone) {
        EXPECT_NE(after[key], gone);
        continue;
      }
      (after[key] == owner ? kept : moved) += 1;
    }
  }
  // Entries of members that stayed: a quarter at most moves (a fresh division would move 7/8).
  EXPECT_LE(moved * 3, kept) << moved << " moved, " << kept << " kept";
}

// An entry its reader gave up goes to a member that has not; the others stay where they were.
TEST(FleetDivide, AnEntryGivenUpByItsReaderGoesToAnotherThatHasNot) {
  std::mt19937 random(17);
  const std::vector<std::string> keys = entries(12);
  const std::vector<MemberId> members = random_members(random, 3);
  auto before = owners(keys, members);
  const std::string& lost = keys[4];
  MemberId first = before[lost];
  std::map<MemberId, std::set<std::uint32_t>> gave_up{{first, {fleet::unmounted_key(lost)}}};
  auto reader_of = [&](const std::map<MemberId, std::set<std::uint32_t>>& unmounted) {
    std::vector<std::size_t> reader = fleet::readers(keys, members, unmounted);
    std::map<std::string, MemberId> out;
    for (std::size_t i = 0; i < keys.size(); ++i) out[keys[i]] = members.at(reader.at(i));
    return out;
  };
  auto after = reader_of(gave_up);
  EXPECT_NE(after[lost], first);
  MemberId second = after[lost];
  for (const auto& key : keys) {
    if (key != lost) {
      EXPECT_EQ(after[key], before[key]) << key;
    }
  }
  // Given up by the second too: the third. By every member: its first reader keeps it.
  gave_up[second].insert(fleet::unmounted_key(lost));
  after = reader_of(gave_up);
  EXPECT_NE(after[lost], first);
  EXPECT_NE(after[lost], second);
  for (MemberId m : members) gave_up[m].insert(fleet::unmounted_key(lost));
  EXPECT_EQ(reader_of(gave_up)[lost], first);
  // A member giving up what it does not read changes nothing.
  MemberId bystander = before[keys[0]] == members[0] ? members[1] : members[0];
  EXPECT_EQ(reader_of({{bystander, {fleet::unmounted_key(keys[0])}}}), before);
}

class FleetMembership : public ::testing::Test {
 protected:
  TestDatabase db_;
  logging::ScopedSink log_;
  store::PgConnection conn_ = store::connect(db_.config_json());

  std::vector<MemberId> live(fleet::Membership& m) {
    return m.refresh(conn_, db_.config_json()).members;
  }
};

TEST_F(FleetMembership, MembersComeAndGoWithTheirSessions) {
  std::optional<fleet::Membership> a, b;
  a.emplace();
  fleet::View first = a->refresh(conn_, db_.config_json());
  ASSERT_TRUE(first.self);
  EXPECT_EQ(first.members, std::vector<MemberId>{*first.self});

  b.emplace();
  fleet::View second = b->refresh(conn_, db_.config_json());
  ASSERT_TRUE(second.self);
  EXPECT_NE(*second.self, *first.self);
  EXPECT_EQ(second.members.size(), 2u);
  EXPECT_EQ(live(*a), second.members);

  // A member whose session the server ended joins again under the same id, on a new
  // session, while the others stay as they were.
  const std::string holder = fmt::format(
      "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND objid = '{}'::oid", *first.self);
  std::string old_pid = *db_.query(holder).at(0).at(0);
  db_.query("SELECT pg_terminate_backend(" + old_pid + ")");
  for (int i = 0;
       i < 500 && !db_.query("SELECT 1 FROM pg_stat_activity WHERE pid = " + old_pid).empty();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fleet::View again = a->refresh(conn_, db_.config_json());
  EXPECT_EQ(again.self, first.self);
  EXPECT_EQ(again.members, second.members);
  ASSERT_EQ(db_.query(holder).size(), 1u);
  EXPECT_NE(*db_.query(holder)[0][0], old_pid);
  // A member that closes its connection is gone as soon as the server has ended its session.
  b.reset();
  std::vector<MemberId> left = live(*a);
  for (int i = 0; i < 500 && left.size() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = live(*a);
  }
  EXPECT_EQ(left, std::vector<MemberId>{*first.self});
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(FleetMembership, ACollectorThatCannotJoinSaysSoOnceAndIsNoMember) {
  fleet::Membership other;
  ASSERT_TRUE(other.refresh(conn_, db_.config_json()).self);
  fleet::Membership m;
  config::Json wrong = db_.config_json();
  wrong["password"] = "wrong";
  wrong["user"] = "no_such_role";
  for (int cycle = 0; cycle < 2; ++cycle) {
    fleet::View view = m.refresh(conn_, wrong);
    EXPECT_FALSE(view.self);
    EXPECT_EQ(view.members.size(), 1u);
  }
  auto warnings = log_.messages(logging::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      warnings[0].rfind("This collector cannot join the collectors that share the database", 0), 0u)
      << warnings[0];
}

TEST_F(FleetMembership, AMemberThatDividesAnotherListIsAWarningAtEveryRun) {
  const std::vector<std::string> two = {fleet::entry_key("svm1", "a.xml"),
                                        fleet::entry_key("svm2", "a.xml")};
  const std::vector<std::string> reversed(two.rbegin(), two.rend());
  std::vector<std::string> three = two;
  three.push_back(fleet::entry_key("svm3", "a.xml"));
  EXPECT_EQ(fleet::list_digest(two), fleet::list_digest(reversed));
  EXPECT_NE(fleet::list_digest(two), fleet::list_digest(three));

  const config::Json params = db_.config_json();
  fleet::Membership a, b;
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& w : log_.messages(logging::Level::warning)) {
      if (w.find("divides another list of entries") != std::string::npos) out.push_back(w);
    }
    return out;
  };
  // The same entries in another order: one division.
  a.share(conn_, params, two);
  b.share(conn_, params, reversed);
  a.share(conn_, params, two);
  EXPECT_EQ(warnings(), std::vector<std::string>{});

  // b's configuration gains an entry: each sees the other's list differ, at every run.
  b.share(conn_, params, three);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find(fleet::list_digest(two)), std::string::npos) << warnings()[0];
  a.share(conn_, params, two);
  a.share(conn_, params, two);
  ASSERT_EQ(warnings().size(), 3u);
  EXPECT_NE(warnings()[2].find(fleet::list_digest(three)), std::string::npos) << warnings()[2];

  // Agreed again: no more warnings.
  b.share(conn_, params, two);
  a.share(conn_, params, two);
  EXPECT_EQ(warnings().size(), 3u);
}
