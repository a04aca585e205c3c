// The table partitioned by sql/partitioned.sql with a retention: events that no partition
// holds are counted and told once per batch, and nothing else of their batch is lost.
#include <gtest/gtest.h>

#include <functional>

#include "common/log.h"
#include "store/store.h"
#include "support/db.h"
#include "support/rows.h"

using namespace testing_support;
using namespace std::chrono_literals;
using events::EventRow;
using events::Timestamp;
using logging::Level;

namespace {

// Daily partitions over the last ten days and four ahead; midnight keeps the arithmetic
// of the cases away from partition bounds.
class Retention : public ::testing::Test {
 protected:
  TestDatabase db_{TestDatabase::partitioned_schema(
      "SET svm_audit.partition_interval = 'daily'; SET svm_audit.retention = '10 days';")};
  logging::ScopedSink log_;
  const Timestamp today_ = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());

  store::PgConnection connect() { return store::connect(db_.config_json()); }
  Timestamp days(int n) const { return today_ + std::chrono::days(n) + 12h; }
  // The name pg_partman gives the daily partition of `days(n)`.
  std::string partition(int n) const {
    std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(days(n))};
    return fmt::format("audit_events_p{:04}_{:02}_{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  }
  static store::FilePosition at(std::uint64_t offset) {
    return {42,     "head", "/mnt/svm1/audit_last.xml",
            offset, {},     store::XmlPlace{"<Events>", offset, "tail"}};
  }
  // Where each stored event went, by name.
  std::vector<std::string> stored() { return stored(db_); }
  static std::vector<std::string> stored(TestDatabase& db) {
    std::vector<std::string> out;
    for (auto& row : db.query("SELECT object_name || ' in ' || tableoid::regclass"
                              " FROM audit_events ORDER BY time_created")) {
      out.push_back(*row[0]);
    }
    return out;
  }
  std::string offset() {
    return db_.query("SELECT byte_offset FROM audit_read_positions")[0][0].value_or("none");
  }
};

}  // namespace

TEST_F(Retention, EventsOlderThanThePartitionsAreCountedOnceAndTheRestIsStored) {
  using Store = std::function<events::Tally(store::PgConnection&, std::vector<EventRow>&)>;
  struct Case {
    const char* name;
    Store store;
  };
  const Case cases[] = {
      {"copied",
       [](auto& conn, auto& rows) {
         store::BatchWriter writer(conn, "svm1", "audit_last.xml");
         writer.send(rows);
         return writer.commit(at(900));
       }},
      {"stored the careful way",
       [](auto& conn, auto& rows) {
         return store::store_batch(conn, rows, "svm1", "audit_last.xml", at(900));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.query("TRUNCATE audit_events, audit_read_positions");
    log_.clear();
    std::vector<EventRow> rows = {
        access_row("three days ago", days(-3)), access_row("thirty days ago", days(-30)),
        access_row("today", days(0)), access_row("eleven days ago", days(-11)),
        access_row("sixty days ahead", days(60))};
    store::PgConnection conn = connect();
    events::Tally result = c.store(conn, rows);

    EXPECT_EQ(result.stored, 3u);
    EXPECT_EQ(result.expired, 2u);
    EXPECT_EQ(result.refused, 0u);
    EXPECT_EQ(result.already_stored, 0u);
    EXPECT_EQ(stored(), (std::vector<std::string>{
                            "three days ago in " + partition(-3),
                            "today in " + partition(0),
                            "sixty days ahead in audit_events_default",
                        }));
    EXPECT_EQ(offset(), "900") << "the position moves on past the events left out";
    auto warnings = log_.messages(Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("[svm1] 2 events older than what audit_events keeps were left "
                                "out, the first: ",
                                0),
              0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find(events::format_timestamp(days(-30)).substr(0, 10)),
              std::string::npos)
        << warnings[0];
    EXPECT_TRUE(log_.messages(Level::error).empty());
  }
}

TEST_F(Retention, APartitionDroppedWhileTheServiceRunsCostsOnlyItsOwnRange) {
  store::PgConnection conn = connect();
  store::BatchWriter writer(conn, "svm1", "audit_last.xml");
  std::vector<EventRow> first = {access_row("eight days ago", days(-8)),
                                 access_row("yesterday", days(-1))};
  writer.send(first);
  EXPECT_EQ(writer.commit(at(100)).stored, 2u);

  // The administrator shortens the retention; maintenance drops the partitions now outside.
  db_.query(
      "UPDATE partman.part_config SET retention = '5 days';"
      " CALL audit_events_maintenance()");
  EXPECT_EQ(stored(), std::vector<std::string>{"yesterday in " + partition(-1)});

  // The next batches on the same connection: a late event of the dropped range, one
  // stored already, and new ones.
  log_.clear();
  for (int batch = 0; batch < 2; ++batch) {
    std::vector<EventRow> rows = {access_row("seven days ago", days(-7)),
                                  access_row("yesterday", days(-1)),
                                  access_row(fmt::format("new {}", batch), days(0))};
    writer.send(rows);
    events::Tally result = writer.commit(at(200 + batch));
    EXPECT_EQ(result.stored, 1u);
    EXPECT_EQ(result.expired, 1u);
  }
  EXPECT_EQ(offset(), "201");
  EXPECT_EQ(db_.query("SELECT string_agg(object_name, ',' ORDER BY object_name)"
                      " FROM audit_events")[0][0],
            "new 0,new 1,yesterday");
  EXPECT_EQ(log_.messages(Level::warning).size(), 2u) << "one WARNING per batch";
  EXPECT_TRUE(log_.messages(Level::error).empty());
}

TEST_F(Retention, EventsOlderThanEveryPartitionThatTheRetentionKeepsAreStoredInPartitions) {
  struct Case {
    const char* name;
    const char* settings;
    const char* widened;    // the retention the script is run again with, when given
    std::vector<int> kept;  // of the events below, by day, oldest first
  };
  const Case cases[] = {
      {"kept for ever", "SET svm_audit.retention = 'none';", nullptr, {-800, -40, -3}},
      {"retention widened", "SET svm_audit.retention = '10 days';", "1000 days", {-800, -40, -3}},
      // One expired event in the batch, which then goes the careful way: those that the
      // retention keeps are stored all the same, older than every partition as they are.
      {"retention widened, not as far as every event",
       "SET svm_audit.retention = '10 days';",
       "100 days",
       {-40, -3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string settings =
        std::string("SET svm_audit.partition_interval = 'daily';") + c.settings;
    TestDatabase db(TestDatabase::partitioned_schema(settings));
    store::PgConnection conn = store::connect(db.config_json());
    std::vector<EventRow> rows;
    for (int day : {-3, -40, -800}) {
      rows.push_back(access_row(fmt::format("{} days ago", -day), days(day)));
    }
    std::uint64_t stored_before = 0;
    if (c.widened != nullptr) {
      // Before: the two outside the retention are refused.
      events::Tally before = store::store_batch(conn, rows, "svm1", "audit_last.xml", at(100));
      EXPECT_EQ(before.expired, 2u);
      stored_before = before.stored;
      db.query(TestDatabase::partitioned_schema(
          settings + fmt::format("SET svm_audit.retention = '{}';", c.widened)));
    }
    log_.clear();
    const std::size_t sent = rows.size();
    store::BatchWriter writer(conn, "svm1", "audit_last.xml");
    writer.send(rows);  // takes them
    events::Tally result = writer.commit(at(900));
    EXPECT_EQ(result.expired, sent - c.kept.size());
    EXPECT_EQ(result.refused, 0u);
    EXPECT_EQ(result.stored, c.kept.size() - stored_before);
    EXPECT_EQ(result.already_stored, stored_before);
    EXPECT_EQ(log_.messages(Level::warning).size(), c.kept.size() == sent ? 0u : 1u);
    std::vector<std::string> found, placed;
    for (int day : c.kept) {
      found.push_back(fmt::format("{} days ago", -day));
      placed.push_back(found.back() + " in " + partition(day));
    }
    auto asked = [&] {
      std::vector<std::string> out;
      for (auto& row : db.query("SELECT object_name FROM audit_activity"
                                " WHERE time_created < now() - interval '2 days'"
                                " ORDER BY time_created")) {
        out.push_back(*row[0]);
      }
      return out;
    };
    EXPECT_EQ(asked(), found);

    // Maintenance makes their partitions, backwards, and moves them there.
    db.query("CALL audit_events_maintenance()");
    EXPECT_EQ(stored(db), placed);
    EXPECT_EQ(asked(), found);
    EXPECT_EQ(db.query("SELECT byte_offset FROM audit_read_positions")[0][0], "900");
  }
}

TEST_F(Retention, AnEventAheadOfThePartitionsNeverStopsMaintenance) {
  store::PgConnection conn = connect();
  std::vector<EventRow> rows = {access_row("eight days ago", days(-8)),
                                access_row("thirty days ahead", days(30)),
                                access_row("three years ahead", days(3 * 365))};
  EXPECT_EQ(store::store_batch(conn, rows, "svm1", "audit_last.xml", at(100)).stored, 3u);
  const std::string default_part = "audit_events_default";
  EXPECT_EQ(stored(), (std::vector<std::string>{"eight days ago in " + partition(-8),
                                                "thirty days ahead in " + default_part,
                                                "three years ahead in " + default_part}));

  // Maintenance must now make the partition of the event thirty days ahead (premake raised
  // past it), and drop the old ones (the retention shortened).
  db_.query(
      "UPDATE partman.part_config SET premake = 40, retention = '5 days';"
      " CALL audit_events_maintenance()");
  EXPECT_EQ(stored(), (std::vector<std::string>{"thirty days ahead in " + partition(30),
                                                "three years ahead in " + default_part}));
  auto exists = [&](int day) {
    return db_.query(fmt::format("SELECT to_regclass('{}') IS NOT NULL", partition(day)))[0][0] ==
           "t";
  };
  for (int day : {-4, 0, 5, 29, 31, 40}) EXPECT_TRUE(exists(day)) << day;
  for (int day : {-8, -6, 50}) EXPECT_FALSE(exists(day)) << day;

  // And again, with more to make: nothing in the way.
  db_.query("UPDATE partman.part_config SET premake = 45; CALL audit_events_maintenance()");
  EXPECT_TRUE(exists(45));
  EXPECT_EQ(db_.query("SELECT count(*) FROM audit_activity WHERE object_name LIKE '%ahead'")[0][0],
            "2");
}

// The same daily partitions, for what the layout script does to rows already stored.
class PartitionedLayout : public Retention {};

TEST_F(PartitionedLayout, RunningTheScriptAgainKeysRowsInEveryPartitionAndKeepsDistinctEvents) {
  // Rows moved over from an earlier version, two or three to a daily partition (so the same
  // ctids recur in each), one event stored twice.
  struct Case {
    const char* name;
    const char* earlier;  // what makes the rows those of the earlier version
  };
  const Case cases[] = {
      {"rows without keys", "UPDATE audit_events SET event_key = NULL"},
      {"rows with keys, stored before the unique index", "DROP INDEX audit_events_event_key_idx"},
  };
  std::vector<EventRow> rows = {access_row("d1 a", days(-1)), access_row("d1 b", days(-1)),
                                access_row("d2 a", days(-2)), access_row("d2 b", days(-2)),
                                access_row("d2 c", days(-2)), access_row("d3 a", days(-3)),
                                access_row("d3 b", days(-3))};
  const std::string names =
      "SELECT string_agg(object_name, ',' ORDER BY object_name) FROM audit_events";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.query("TRUNCATE audit_events, audit_read_positions");
    store::PgConnection conn = connect();
    ASSERT_EQ(store::store_batch(conn, rows, "svm1", "audit_last.xml", at(100)).stored, 7u);
    db_.query(std::string(c.earlier) +
              "; CREATE TEMP TABLE twin AS SELECT * FROM audit_events WHERE object_name = 'd1 a';"
              " UPDATE twin SET id = nextval('audit_events_id_seq');"
              " INSERT INTO audit_events SELECT * FROM twin; DROP TABLE twin");
    ASSERT_EQ(db_.query(names)[0][0], "d1 a,d1 a,d1 b,d2 a,d2 b,d2 c,d3 a,d3 b");

    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      db_.query(TestDatabase::partitioned_schema(
          "SET svm_audit.partition_interval = 'daily'; SET svm_audit.retention = '10 days';"));
      EXPECT_EQ(db_.query(names)[0][0], "d1 a,d1 b,d2 a,d2 b,d2 c,d3 a,d3 b");
      EXPECT_EQ(db_.query("SELECT count(*) FROM audit_events"
                          " WHERE event_key IS DISTINCT FROM audit_event_key("
                          "   event_id, event_name, version, source, level, opcode, keywords,"
                          "   result, correlation, channel, computer, computer_uuid, security,"
                          "   subject_ip, subject_user_sid, subject_domain_name,"
                          "   subject_user_name, subject_port, object_server, object_type,"
                          "   handle_id, object_name, access_list, access_mask, desired_access,"
                          "   attributes, information_set, information_requested, old_sd,"
                          "   new_sd, ip_address, ip_port, target_user_sid, target_username,"
                          "   target_domain_name, authentication_package_name, logon_type,"
                          "   status, failure_reason, failure_reason_string)")[0][0],
                "0")
          << "each row carries the key of its own values";
    }

    // The log read again from the start: every event is stored already.
    EXPECT_EQ(store::store_batch(conn, rows, "svm1", "audit_last.xml", at(200)).stored, 0u);
    EXPECT_EQ(db_.query(names)[0][0], "d1 a,d1 b,d2 a,d2 b,d2 c,d3 a,d3 b");
  }
}
