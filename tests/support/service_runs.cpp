/*
 * Drives the service binary from outside and looks at the result in the database. read_once waits
 * for the closing skip line before it sends SIGINT, so the stop falls after the cycle's work. For
 * a stop in mid-batch, the order is hold_batch_at, then batch_held, then release_held.
 */
#include "support/service_runs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/support.h"

namespace testing_support {

using namespace std::chrono_literals;

const config::Json END_ENTRY = config::Json{{"auditlog_svm", "end"}};
const std::string END_LINE = "Skipping invalid config: {\"auditlog_svm\":\"end\"}";

std::string read_once(const std::filesystem::path& dir) {
  ServiceProcess svc(dir);
  EXPECT_TRUE(svc.wait_for_output(END_LINE, 60s, 2)) << svc.out();
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(10s), 0) << svc.out();
  return svc.out();
}

std::vector<std::string> stored(TestDatabase& db) {
  std::vector<std::string> ids;
  for (const auto& row : db.query("SELECT object_name FROM audit_events ORDER BY 1")) {
    // A NULL name appears as "(null)", so such a row shows up in a comparison.
    ids.push_back(row[0].value_or("(null)"));
  }
  return ids;
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  // Order is by text, not by number: e10 comes before e2.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void hold_batch_at(TestDatabase& db, int n) {
  // The trigger sleeps inside the inserting transaction, so the whole batch stays uncommitted. It
  // does so only while `hold` has a row.
  db.query(fmt::format(R"(
    CREATE TABLE hold (x int);
    INSERT INTO hold VALUES (1);
    CREATE FUNCTION hold_row() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.object_name = 'e{}' AND EXISTS (SELECT 1 FROM hold) THEN
        PERFORM pg_sleep(300);
      END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER hold_row BEFORE INSERT ON audit_events
      FOR EACH ROW EXECUTE FUNCTION hold_row();)",
                       n));
}

const std::string HELD =
    "pg_stat_activity WHERE wait_event = 'PgSleep' AND datname = current_database()";

bool batch_held(TestDatabase& db) {
  for (int i = 0; i < 600; ++i) {
    auto r = db.query("SELECT count(*) FROM " + HELD);
    if (r[0][0] == "1") return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void release_held(TestDatabase& db) {
  // Emptying the table first lets a repeated insert pass. The delete does not wake a session
  // already in pg_sleep, so that one is terminated.
  db.query("DELETE FROM hold");
  db.query("SELECT pg_terminate_backend(pid) FROM " + HELD);
}

VerifyRun verify_trail(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"verify"};
  argv.insert(argv.end(), args.begin(), args.end());
  ServiceProcess run(dir, {}, argv);
  VerifyRun result;
  // A run that outlasts the two minutes reports -1.
  result.status = run.wait(std::chrono::seconds(120)).value_or(-1);
  result.out = run.out() + run.err();
  return result;
}

}  // namespace testing_support
