// The auditor's questions of README.md on sql/questions.sql: each gives the events it asks
// for, and the index named for it in README.md (one of the questions, of the event key or of
// time) serves it, on either layout. A view whose expression drifted from its index's would still
// answer, from a scan of every row: the plans are checked with sequential scans priced out.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/build_paths.h"
#include "support/db.h"

using namespace testing_support;

namespace {

std::string questions_sql() {
  std::ifstream in(std::string(testing_support::source_dir()) + "/sql/questions.sql");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each row as its values joined by spaces, NULL as "-".
std::vector<std::string> lines(const std::vector<TestDatabase::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    for (const auto& value : row) line += (line.empty() ? "" : " ") + value.value_or("-");
    out.push_back(line);
  }
  return out;
}

// Day D is three days ago (UTC); the rows around it and around now name what they test.
constexpr const char* ROWS = R"(
INSERT INTO audit_events (auditlog_svm, event_id, time_created, object_name,
                          subject_user_name, target_username, access_list, ip_address)
VALUES
  ('svm1', '4663', now() - interval '1 day', '(vol2);/a/b.txt', 'alice', NULL, '%%4416 ', NULL),
  ('svm1', '4663', now() - interval '20 days', '(vol2);/a/b.txt', 'bob', NULL, '%%4417 ', NULL),
  ('svm1', '4663', now() - interval '40 days', '(vol2);/a/b.txt', 'alice', NULL, '%%4416 ', NULL),
  ('svm1', '4663', '{D} 09:00+00', '(vol2);/a/b.txt', 'bob', NULL, '%%4423 ', NULL),
  ('svm1', '4663', '{D} 10:00+00', '(vol2);/a/c/d.txt', 'alice', NULL, '%%4416 ', NULL),
  ('svm1', '4663', '{D} 11:00+00', '(vol2);/ab/x.txt', 'carol', NULL, '%%4416 ', NULL),
  ('svm1', '4663', '{D} 12:00+00'::timestamptz + interval '1 day', '(vol2);/a/e.txt', 'alice',
   NULL, '%%4416 ', NULL),
  ('svm1', '4624', '{D} 12:00+00', NULL, 'machine$', 'alice', NULL, '192.0.2.7'),
  ('svm1', '4660', now() - interval '2 days', '(vol2);/a/old.txt', 'dave', NULL, NULL, NULL),
  ('svm1', '4656', now() - interval '4 days', '(vol2);/a/gone.txt', 'erin', NULL, '%%1537 ', NULL),
  ('svm1', '4663', now() - interval '4 days', '(vol2);/a/read.txt', 'erin', NULL,
   '%%4416 %%1538 ', NULL),
  ('svm1', '4660', now() - interval '2 days', '(vol3);/a/x.txt', 'dave', NULL, NULL, NULL),
  ('svm1', '4660', now() - interval '9 days', '(vol2);/a/older.txt', 'dave', NULL, NULL, NULL),
  ('svm1', '4625', now() - interval '10 minutes', NULL, NULL, 'mallory', NULL, '198.51.100.1'),
  ('svm1', '4625', now() - interval '20 minutes', NULL, NULL, 'mallory', NULL, '198.51.100.1'),
  ('svm2', '4625', now() - interval '30 minutes', NULL, NULL, 'eve', NULL, '198.51.100.2'),
  ('svm1', '4625', now() - interval '2 hours', NULL, NULL, 'mallory', NULL, '198.51.100.3'),
  ('svm2', '4663', now() - interval '5 days', '(vol2);/z.txt', 'frank', NULL, '%%4416 ', NULL);
)";

// The indexes that an EXPLAIN output reads, each a partition's by the index of the
// partitioned table that it is part of.
std::set<std::string> indexes_read(TestDatabase& db, const std::string& plan) {
  static const std::regex scan(
      "(?:Index Scan|Index Only Scan)(?: Backward)? using (\\S+)|Index Scan on (\\S+)");
  std::set<std::string> out;
  for (std::sregex_iterator m(plan.begin(), plan.end(), scan), end; m != end; ++m) {
    std::string name = (*m)[1].matched ? (*m)[1].str() : (*m)[2].str();
    out.insert(*db.query("SELECT coalesce(pg_partition_root('" + name + "'::regclass), '" + name +
                         "'::regclass)::text")[0][0]);
  }
  return out;
}

// Events that no question asks for, over the last 40 days and never in the last hour: with
// only the rows above, whichever index (the time index, the event key's) reads as little as
// the one meant for a question, and the planner may take it.
constexpr const char* FILLER = R"(
INSERT INTO audit_events (auditlog_svm, event_id, time_created, object_name,
                          subject_user_name, access_list)
SELECT 'svm3', '4663', now() - interval '2 hours' - (i % 960) * interval '1 hour',
       '(vol9);/f/' || i, 'u' || (i % 500), '%%4416 '
  FROM generate_series(1, 20000) i;
)";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

TEST(Questions, EachFindsItsEventsThroughAnIndexOnEitherLayout) {
  struct Layout {
    const char* name;
    std::string schema;
  };
  const Layout layouts[] = {
      {"plain", TestDatabase::shipped_schema() + "\n" + questions_sql()},
      {"partitioned by day",
       TestDatabase::partitioned_schema("SET svm_audit.partition_interval = 'daily';"
                                        " SET svm_audit.retention = '60 days';")},
  };
  struct Question {
    const char* name;
    // README's, with the columns that tell the rows apart; {D} is a day, {30D}, {7D} and {1H}
    // the moments that long ago, as constants.
    const char* sql;
    std::vector<std::string> want;
    const char* plan;   // a node the plan must hold
    const char* index;  // the index it reads (in a partition: that of the parent's index)
  };
  const Question questions[] = {
      {"one path, 30 days, newest first",
       "SELECT account, access_list FROM audit_activity"
       " WHERE object_name = '(vol2);/a/b.txt' AND time_created >= '{30D}'"
       " ORDER BY time_created DESC",
       {"alice %%4416 ", "bob %%4423 ", "bob %%4417 "},
       "Index",
       "audit_events_path_idx"},
      {"a folder on one day",
       "SELECT object_name, account FROM audit_activity"
       " WHERE object_name LIKE '(vol2);/a/%' AND time_created >= '{D}'"
       " AND time_created < date '{D}' + 1 ORDER BY time_created",
       {"(vol2);/a/b.txt bob", "(vol2);/a/c/d.txt alice"},
       "Index",
       "audit_events_path_idx"},
      {"one account on one day",
       "SELECT event_id, object_name, ip_address FROM audit_activity"
       " WHERE account = 'alice' AND time_created >= '{D}' AND time_created < date '{D}' + 1"
       " ORDER BY time_created",
       {"4663 (vol2);/a/c/d.txt -", "4624 - 192.0.2.7"},
       "Index",
       "audit_events_account_hash_idx"},
      {"deletions in one share in a week, from the index alone",
       "SELECT object_name, account, event_id FROM audit_activity"
       " WHERE deletion AND volume = 'vol2' AND time_created >= '{7D}'"
       " ORDER BY time_created",
       {"(vol2);/a/gone.txt erin 4656", "(vol2);/a/old.txt dave 4660"},
       "Index Only Scan",
       "audit_events_deletion_idx"},
      {"failed logons in the last hour",
       "SELECT ip_address, count(*) FROM audit_events"
       " WHERE event_id = '4625' AND time_created >= '{1H}'"
       " GROUP BY ip_address ORDER BY count(*) DESC",
       {"198.51.100.1 2", "198.51.100.2 1"},
       "Index",
       "audit_events_time_created_idx"},
      {"the newest of one SVM",
       "SELECT event_id, object_name FROM audit_events WHERE auditlog_svm = 'svm2'"
       " AND time_created >= '{7D}' ORDER BY time_created DESC LIMIT 100",
       {"4625 -", "4663 (vol2);/z.txt"},
       "Index",
       "audit_events_event_key_idx"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TestDatabase db(layout.schema);
    std::string day = *db.query("SELECT (now() AT TIME ZONE 'UTC')::date - 3")[0][0];
    auto moments = db.query(
        "SELECT now() - interval '30 days', now() - interval '7 days', now() - interval '1 hour'");
    const std::pair<std::string, std::string> ago[] = {
        {"{30D}", *moments[0][0]}, {"{7D}", *moments[0][1]}, {"{1H}", *moments[0][2]}};
    std::string rows = ROWS;
    replace_all(rows, "{D}", day);
    db.query(rows);
    db.query(FILLER);
    db.query("VACUUM ANALYZE audit_events");  // an index-only scan needs all-visible pages
    for (const auto& q : questions) {
      SCOPED_TRACE(q.name);
      std::string sql = q.sql;
      replace_all(sql, "{D}", day);
      for (const auto& [name, value] : ago) replace_all(sql, name, value);
      EXPECT_EQ(lines(db.query(sql)), q.want);
      std::string plan;
      for (const auto& line : lines(db.query("SET enable_seqscan = off; EXPLAIN " + sql))) {
        plan += line + "\n";
      }
      db.query("RESET enable_seqscan");
      EXPECT_NE(plan.find(q.plan), std::string::npos) << plan;
      EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
      EXPECT_EQ(indexes_read(db, plan).count(q.index), 1u) << q.index << "\n" << plan;
    }
  }
}
