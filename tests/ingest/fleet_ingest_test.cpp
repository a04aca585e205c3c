// Several collectors with one configuration and one database, as real processes of the
// service binary: they divide the entries, store every event once through appends and
// rotations, and take over the entries of one that is killed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <memory>
#include <optional>
#include <set>

#include "config/config.h"
#include "support/db.h"
#include "support/ontap_log.h"
#include "support/service_runs.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

namespace {

constexpr int ENTRIES = 12;
constexpr int COLLECTORS = 3;
const std::string RUN_START = "[TASK] Starting scheduled processing run...";
const std::string LEFT = "- Read by another collector of the fleet";

// The SVMs whose entries each complete processing run in `out` read (mounted and not left to
// another collector), in order.
std::vector<std::set<std::string>> runs(const std::string& out) {
  std::vector<std::set<std::string>> done;
  std::optional<std::set<std::string>> run;
  std::string current;
  const std::string process = "[PROCESS] SVM: ";
  for (const std::string& line : split_lines(out)) {
    if (line.find(RUN_START) != std::string::npos) {
      run.emplace();
    } else if (!run) {
      continue;  // the mount pass
    } else if (auto at = line.find(process); at != std::string::npos) {
      auto from = at + process.size();
      current = line.substr(from, line.find(", Log: ", from) - from);
      run->insert(current);
    } else if (line.find(LEFT) != std::string::npos ||
               line.find(" is not mounted") != std::string::npos) {
      run->erase(current);
    } else if (line.find(END_LINE) != std::string::npos) {
      done.push_back(std::move(*run));
      run.reset();
    }
  }
  return done;
}

class Fleet : public ::testing::Test {
 protected:
  TempDir work_;
  FakeBin bin_;
  TestDatabase db_;
  std::vector<std::unique_ptr<OntapLog>> logs_;
  std::vector<std::unique_ptr<TempDir>> homes_;
  std::vector<std::unique_ptr<ServiceProcess>> collectors_;

  void SetUp() override {
    // A collector cannot mount the shares named in its working directory's "cannot-mount".
    bin_.add("findmnt",
             "grep -qxF \"$(basename \"$3\")\" cannot-mount 2>/dev/null && exit 1; exit 0");
    bin_.add("mount", "echo 'mount: refused' >&2; exit 32");
    Json svms = Json::array();
    for (int i = 0; i < ENTRIES; ++i) {
      fs::path dir = work_ / fmt::format("svm{}", i);
      logs_.push_back(std::make_unique<OntapLog>(dir));
      logs_.back()->append(20);
      svms.push_back({{"auditlog_svm", dir.string()},
                      {"auditlog_mount", fmt::format("filer:/svm{}", i)},
                      {"auditlog_log", "audit_last.xml"}});
    }
    svms.push_back(END_ENTRY);
    for (int i = 0; i < COLLECTORS; ++i) {
      homes_.push_back(std::make_unique<TempDir>());
      write_file(*homes_.back() / "config.json",
                 Json{{"database", db_.config_json()}, {"svms", svms}}.dump(2));
    }
  }

  // What ONTAP does meanwhile: appends everywhere, a rotation on every third log.
  void ontap_writes(int round) {
    for (int i = 0; i < ENTRIES; ++i) {
      logs_[i]->append(5);
      if ((i + round) % 3 == 0) {
        logs_[i]->rotate();
        logs_[i]->append(3);
      }
    }
  }

  // Waits until each collector in `which` has finished `more` processing runs beyond those
  // it had finished when called.
  void wait_runs(const std::vector<int>& which, int more) {
    for (int i : which) {
      int now = count_occurrences(collectors_[i]->out(), END_LINE);
      ASSERT_TRUE(collectors_[i]->wait_for_output(END_LINE, 60s, now + 2 * more))
          << collectors_[i]->out();
    }
  }

  // "svm:e1" for every event written, and for every event stored (twice when stored twice).
  std::vector<std::string> written() const {
    std::vector<std::string> ids;
    for (const auto& log : logs_) {
      for (const auto& id : log->written())
        ids.push_back(log->active().parent_path().string() + ":" + id);
    }
    return sorted(ids);
  }
  std::vector<std::string> stored() {
    std::vector<std::string> ids;
    for (const auto& row : db_.query("SELECT auditlog_svm || ':' || object_name FROM audit_events"))
      ids.push_back(row[0].value_or("(null)"));
    return sorted(ids);
  }
};

}  // namespace

TEST_F(Fleet, ThreeCollectorsShareTwelveEntriesAndTakeOverFromAKilledOne) {
  for (int i = 0; i < COLLECTORS; ++i) {
    collectors_.push_back(std::make_unique<ServiceProcess>(homes_[i]->path()));
  }
  // Each joins at its first run; from the run after the last one joined they agree.
  const std::string three =
      fmt::format("Fleet: 3 collectors share {} entries; this one reads 4", ENTRIES);
  for (auto& c : collectors_) ASSERT_TRUE(c->wait_for_output(three, 60s)) << c->out();
  ontap_writes(0);
  wait_runs({0, 1, 2}, 2);

  // In a steady state every entry is read by one collector, each reading its share.
  std::set<std::string> all;
  std::vector<std::set<std::string>> share;
  for (auto& c : collectors_) {
    share.push_back(runs(c->out()).back());
    SCOPED_TRACE(c->out());
    EXPECT_EQ(share.back().size(), static_cast<std::size_t>(ENTRIES / COLLECTORS));
    for (const auto& svm : share.back())
      EXPECT_TRUE(all.insert(svm).second) << svm << " read twice";
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(ENTRIES));

  // A kill closes the collector's connections: at their next run the others see it gone.
  ontap_writes(1);
  std::array<std::size_t, COLLECTORS> before{};
  for (int i = 1; i < COLLECTORS; ++i) before[i] = runs(collectors_[i]->out()).size();
  collectors_[0]->signal(SIGKILL);
  EXPECT_EQ(collectors_[0]->wait(10s), 128 + SIGKILL);
  wait_runs({1, 2}, 2);
  std::set<std::string> taken;
  for (int i = 1; i < COLLECTORS; ++i) {
    SCOPED_TRACE(collectors_[i]->out());
    auto after = runs(collectors_[i]->out());
    ASSERT_GE(after.size(), before[i] + 2);
    // The second run after the kill at the latest (the first may have begun before it).
    const auto& second = after[before[i] + 1];
    EXPECT_EQ(second.size(), static_cast<std::size_t>(ENTRIES / (COLLECTORS - 1)));
    taken.insert(second.begin(), second.end());
  }
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(ENTRIES));
  for (const auto& svm : share[0]) EXPECT_EQ(taken.count(svm), 1u) << svm << " not taken over";

  ontap_writes(2);
  wait_runs({1, 2}, 1);
  for (int i = 1; i < COLLECTORS; ++i) {
    collectors_[i]->signal(SIGINT);
    EXPECT_EQ(collectors_[i]->wait(10s), 0);
  }
  EXPECT_EQ(stored(), written());
}

TEST_F(Fleet, AnEntryWhoseReaderCannotMountItIsHandedToAnother) {
  // The first collector mounts only svm0; the second mounts every share.
  std::string cannot;
  for (int i = 1; i < ENTRIES; ++i) cannot += fmt::format("svm{}\n", i);
  write_file(*homes_[0] / "cannot-mount", cannot);
  for (int i = 0; i < 2; ++i) {
    collectors_.push_back(std::make_unique<ServiceProcess>(homes_[i]->path()));
  }
  for (auto& c : collectors_) {
    ASSERT_TRUE(
        c->wait_for_output(fmt::format("Fleet: 2 collectors share {} entries", ENTRIES), 60s))
        << c->out();
  }
  // Its share but svm0 is given up after three runs without a mount, and read by the other.
  ASSERT_TRUE(collectors_[0]->wait_for_output("has not been mounted for 3 runs", 60s))
      << collectors_[0]->out();
  ontap_writes(0);
  wait_runs({0, 1}, 2);
  auto last = runs(collectors_[1]->out()).back();
  EXPECT_EQ(last.size(),
            static_cast<std::size_t>(ENTRIES - runs(collectors_[0]->out()).back().size()))
      << collectors_[1]->out();
  EXPECT_LE(runs(collectors_[0]->out()).back().size(), 1u);
  for (auto& c : collectors_) {
    c->signal(SIGINT);
    EXPECT_EQ(c->wait(10s), 0);
  }
  EXPECT_EQ(stored(), written());
}
