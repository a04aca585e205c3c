// Proving the trail: the chain that the service's batches append, and `verify`, which finds
// what was changed, removed or added behind the service's back.
#include "verify/verify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <utility>

#include "config/config.h"
#include "store/store.h"
#include "support/db.h"
#include "support/ontap_log.h"
#include "support/rows.h"
#include "support/service_runs.h"
#include "support/support.h"

using namespace testing_support;
using config::Json;
using namespace std::chrono_literals;

namespace {

// Most tests here put events into a made-up audit log, let the service binary store them in a test
// database, alter the tables with SQL and then read the exit status and report of `verify`. The
// status is 0 for an intact trail, 1 for a broken one and 2 for refused arguments. The fixture
// supplies the directories, fake commands and configuration; the configuration has to be written
// before the service runs. Two tests do without the fixture and call the library directly, one for
// reading the schedule and one for partitions that are dropped.
class TrailTest : public ::testing::Test {
 protected:
  // The order of these members matters: svm_ is built from work_, and ontap_ from svm_.
  // Destruction runs the other way, so the directory outlives what uses it.
  TempDir work_;
  FakeBin bin_;
  fs::path svm_ = work_ / "svm1";
  OntapLog ontap_{svm_};

  // The fakes come first on PATH, so a program that looks these commands up by name gets them:
  // findmnt succeeds and prints nothing, and mount fails with status 32 without mounting anything.
  void SetUp() override {
    bin_.add("findmnt", "exit 0");
    bin_.add("mount", "echo 'mount: refused' >&2; exit 32");
  }

  // Writes the smallest configuration used here, with one SVM followed by END_ENTRY. Tests that
  // need metrics, a scheduled check or signing write their own file with the extra section.
  void write_config(const Json& database) const {
    Json entry{{"auditlog_svm", svm_.string()},
               {"auditlog_mount", "filer:/svm1"},
               {"auditlog_log", "audit_last.xml"}};
    write_file(work_ / "config.json",
               Json{{"database", database}, {"svms", {entry, END_ENTRY}}}.dump(2));
  }
};

// What a superuser does to the table, and how it is undone.
struct Tampering {
  const char* name;
  const char* change;  // $ROW stands for the id of a row in the middle of the trail
  // Has to restore the trail completely and drop the table `saved`, because the next tampering
  // runs on the same database and may create that table again.
  const char* undo;
  const char* found;  // what verify says of it
  bool names_row;     // by its id; otherwise by the ids of its batch
};

// In the first entry the row's key no longer fits its values, so the row itself can be named. In
// the second the key is recomputed to fit, and only the hash over the batch gives the change away,
// so the report names the batch. The added row carries a copied key and a new id.
const Tampering TAMPERINGS[] = {
    {"a changed value",
     "CREATE TABLE saved AS SELECT * FROM audit_events WHERE id = $ROW;"
     " UPDATE audit_events SET subject_user_name = 'nobody' WHERE id = $ROW",
     "UPDATE audit_events a SET subject_user_name = s.subject_user_name FROM saved s"
     " WHERE a.id = s.id; DROP TABLE saved",
     "was changed", true},
    {"a changed value whose key is recomputed",
     "CREATE TABLE saved AS SELECT * FROM audit_events WHERE id = $ROW;"
     " UPDATE audit_events SET object_name = '/vol/other' WHERE id = $ROW;"
     " UPDATE audit_events SET event_key = audit_event_key(event_id, event_name, version,"
     " source, level, opcode, keywords, result, correlation, channel, computer, computer_uuid,"
     " security, subject_ip, subject_user_sid, subject_domain_name, subject_user_name,"
     " subject_port, object_server, object_type, handle_id, object_name, access_list,"
     " access_mask, desired_access, attributes, information_set, information_requested,"
     " old_sd, new_sd, ip_address, ip_port, target_user_sid, target_username,"
     " target_domain_name, authentication_package_name, logon_type, status, failure_reason,"
     " failure_reason_string) WHERE id = $ROW",
     "UPDATE audit_events a SET object_name = s.object_name, event_key = s.event_key"
     " FROM saved s WHERE a.id = s.id; DROP TABLE saved",
     "was changed: its id, time or key was rewritten", false},
    {"a removed row",
     "CREATE TABLE saved AS SELECT * FROM audit_events WHERE id = $ROW;"
     " DELETE FROM audit_events WHERE id = $ROW",
     "INSERT INTO audit_events SELECT * FROM saved; DROP TABLE saved", "was removed", true},
    {"an added row",
     "INSERT INTO audit_events (auditlog_svm, event_id, time_created, object_name, event_key)"
     " SELECT auditlog_svm, event_id, time_created + interval '1 second', 'forged', event_key"
     " FROM audit_events WHERE id = $ROW",
     "DELETE FROM audit_events WHERE object_name = 'forged'", "was added", false},
};

std::string with_row(std::string sql, const std::string& id) {
  // The search resumes where the id was put in. An id holds no "$ROW", so the loop ends once the
  // last placeholder is replaced.
  for (auto at = sql.find("$ROW"); at != std::string::npos; at = sql.find("$ROW", at)) {
    sql.replace(at, 4, id);
  }
  return sql;
}

}  // namespace

TEST_F(TrailTest, ThreeCyclesWithARotationVerifyAndEachTamperingIsFound) {
  TestDatabase db;
  write_config(db.config_json());
  ontap_.append(10);
  read_once(work_.path());
  ontap_.append(7);
  // The second cycle finds 7 events written before the rotation and 3 after it, so it has to read
  // both files. The total is 10 + 7 + 3 + 5 = 25.
  ontap_.rotate();
  ontap_.append(3);
  read_once(work_.path());
  ontap_.append(5);
  read_once(work_.path());
  ASSERT_EQ(stored(db).size(), 25u);
  // Three cycles, each with batches of its own.
  EXPECT_GE(std::stoi(*db.query("SELECT count(*) FROM audit_chain")[0][0]), 3);

  VerifyRun clean = verify_trail(work_.path());
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_NE(clean.out.find(svm_.string() + ": intact, 25 rows"), std::string::npos) << clean.out;

  // Skipping 12 of the 25 rows picks the 13th, with 12 rows on either side. Only its id is kept,
  // so the undo has to bring the row back under the same id.
  std::string row = *db.query("SELECT id FROM audit_events ORDER BY id OFFSET 12 LIMIT 1")[0][0];
  for (const Tampering& t : TAMPERINGS) {
    SCOPED_TRACE(t.name);
    db.query(with_row(t.change, row));
    VerifyRun broken = verify_trail(work_.path());
    EXPECT_EQ(broken.status, 1) << broken.out;
    EXPECT_NE(broken.out.find(svm_.string() + ": BROKEN"), std::string::npos) << broken.out;
    EXPECT_NE(broken.out.find(t.found), std::string::npos) << broken.out;
    if (t.names_row) {
      // The space after the id keeps row 1 from matching a report about row 13.
      EXPECT_NE(broken.out.find("row id " + row + " "), std::string::npos) << broken.out;
    }
    db.query(t.undo);
    // Shows that the undo worked; otherwise the next case could pass because of damage left by
    // this one.
    VerifyRun again = verify_trail(work_.path());
    EXPECT_EQ(again.status, 0) << again.out;
  }
}

TEST_F(TrailTest, ARewrittenLinkAndARemovedLinkBreakTheChain) {
  TestDatabase db;
  write_config(db.config_json());
  for (int cycle = 0; cycle < 3; ++cycle) {
    ontap_.append(4);
    read_once(work_.path());
  }
  // Three cycles give at least three links, so the last but one has a neighbour on both sides.
  std::string seq = *db.query("SELECT max(seq) - 1 FROM audit_chain")[0][0];
  // The copy is taken before the hash is changed, so putting it back at the end restores the
  // original link.
  db.query("CREATE TABLE saved AS SELECT * FROM audit_chain WHERE seq = " + seq);
  // The new value is still a well-formed SHA-256 hash; it just no longer agrees with the rows and
  // links around it.
  db.query("UPDATE audit_chain SET hash = sha256(hash) WHERE seq = " + seq);
  VerifyRun rewritten = verify_trail(work_.path(), {"--svm", svm_.string()});
  EXPECT_EQ(rewritten.status, 1) << rewritten.out;
  EXPECT_NE(rewritten.out.find("does not follow"), std::string::npos) << rewritten.out;

  // Removing the link leaves its rows in place, so the break must be found from the chain itself.
  db.query("DELETE FROM audit_chain WHERE seq = " + seq);
  VerifyRun removed = verify_trail(work_.path());
  EXPECT_EQ(removed.status, 1) << removed.out;
  EXPECT_NE(removed.out.find("were removed"), std::string::npos) << removed.out;

  db.query("INSERT INTO audit_chain SELECT * FROM saved");
  EXPECT_EQ(verify_trail(work_.path()).status, 0);
}

TEST_F(TrailTest, SinceChecksTheLaterBatchesAndBadArgumentsAreRefused) {
  TestDatabase db;
  write_config(db.config_json());
  ontap_.append(6);  // the test log's events are a millisecond apart from 08:00 on
  read_once(work_.path());
  ontap_.append(4);
  read_once(work_.path());
  // A change in a batch before --since is not looked at; the batches after it are.
  db.query(
      "UPDATE audit_events SET subject_user_name = 'nobody'"
      " WHERE id = (SELECT min(id) FROM audit_events)");
  // The time lies after the sixth event, so the first batch, which holds the changed row, is left
  // out. The second batch is checked whole, hence 4 rows.
  VerifyRun later = verify_trail(work_.path(), {"--since", "2026-12-01 08:00:00.0065+00"});
  EXPECT_EQ(later.status, 0) << later.out;
  EXPECT_NE(later.out.find("intact, 4 rows in 1 batches"), std::string::npos) << later.out;
  // From the start of the day both batches are covered, and the same change is now found.
  EXPECT_EQ(verify_trail(work_.path(), {"--since", "2026-12-01"}).status, 1);

  // Arguments that cannot be read give 2, so a caller can tell them from a broken trail.
  EXPECT_EQ(verify_trail(work_.path(), {"--since", "yesterday-ish"}).status, 2);
  EXPECT_EQ(verify_trail(work_.path(), {"--bogus"}).status, 2);
}

TEST_F(TrailTest, TheServicesScheduledCheckLogsABreakAndSetsTheMetric) {
  TestDatabase db;
  ontap_.append(8);
  write_config(db.config_json());
  read_once(work_.path());
  // With 8 rows stored, this removes the sixth, which still has rows on both sides.
  db.query("DELETE FROM audit_events WHERE id = (SELECT max(id) - 2 FROM audit_events)");
  int port = free_port();
  Json entry{{"auditlog_svm", svm_.string()},
             {"auditlog_mount", "filer:/svm1"},
             {"auditlog_log", "audit_last.xml"}};
  // Replaces the configuration used by read_once before the service starts, adding the metrics
  // address and a check every second.
  write_file(work_ / "config.json",
             Json{{"database", db.config_json()},
                  {"metrics", {{"listen", fmt::format("127.0.0.1:{}", port)}}},
                  {"trail_check", {{"interval", 1}}},
                  {"svms", {entry, END_ENTRY}}}
                 .dump(2));
  ServiceProcess svc(work_.path());
  const std::string line = "ERROR - [" + svm_.string() + "] The stored trail is broken: 1 problem";
  // Waiting for this line comes first because the metric is scraped just once below and has to
  // show the result of a finished check.
  ASSERT_TRUE(svc.wait_for_output(line, 60s)) << svc.out();
  EXPECT_NE(svc.out().find("was removed"), std::string::npos) << svc.out();
  std::string scraped = http_get(port, "/metrics");
  EXPECT_NE(scraped.find("svm_audit_trail_breaks{svm=\"" + svm_.string() + "\"} 1"),
            std::string::npos)
      << scraped;
  svc.signal(SIGINT);
  // Status 0 means that the service handled SIGINT and ended by itself; if the signal had killed
  // it, wait would return 130.
  EXPECT_EQ(svc.wait(10s), 0);
}

// What a superuser who rewrites a value would do to hide it: the row's key and every link's
// hash recomputed, in order.
const char* const RECOMPUTED_CHAIN = R"(
UPDATE audit_events SET object_name = '/vol/other', event_key = audit_event_key(event_id,
  event_name, version, source, level, opcode, keywords, result, correlation, channel, computer,
  computer_uuid, security, subject_ip, subject_user_sid, subject_domain_name, subject_user_name,
  subject_port, object_server, object_type, handle_id, '/vol/other', access_list, access_mask,
  desired_access, attributes, information_set, information_requested, old_sd, new_sd,
  ip_address, ip_port, target_user_sid, target_username, target_domain_name,
  authentication_package_name, logon_type, status, failure_reason, failure_reason_string)
 WHERE id = (SELECT min(id) FROM audit_events);
DO $$
DECLARE
  l record;
  prev bytea;
BEGIN
  FOR l IN SELECT * FROM audit_chain ORDER BY seq LOOP
    UPDATE audit_chain SET prev_hash = prev, hash = (
        SELECT sha256(coalesce(prev, ''::bytea) || string_agg(int8send(id)
               || timestamptz_send(time_created) || event_key, ''::bytea ORDER BY id))
          FROM audit_events WHERE auditlog_svm = l.auditlog_svm AND id <@ l.ids)
     WHERE auditlog_svm = l.auditlog_svm AND seq = l.seq
    RETURNING hash INTO prev;
  END LOOP;
END
$$;
)";

TEST_F(TrailTest, SignedCheckpointsShowARecomputedChainAndAWrongKey) {
  TestDatabase db;
  // Runs the service binary with `trail-keys` to write a key pair. A failed ASSERT leaves only
  // this lambda, not the test.
  auto keys = [&](const std::string& name) {
    ServiceProcess make(
        work_.path(), {},
        {"trail-keys", (work_ / (name + ".key")).string(), (work_ / (name + ".pub")).string()});
    ASSERT_EQ(make.wait(30s), 0) << make.err();
  };
  keys("trail");
  // A valid pair that signs nothing, used below as the wrong key.
  keys("other");
  // The private key must be readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(fs::status(work_ / "trail.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Json entry{{"auditlog_svm", svm_.string()},
             {"auditlog_mount", "filer:/svm1"},
             {"auditlog_log", "audit_last.xml"}};
  write_file(
      work_ / "config.json",
      Json{{"database", db.config_json()},
           {"trail_signing", {{"key_file", (work_ / "trail.key").string()}, {"interval", 1}}},
           {"svms", {entry, END_ENTRY}}}
          .dump(2));
  ontap_.append(6);
  {
    ServiceProcess svc(work_.path());
    ASSERT_TRUE(svc.wait_for_output("Signed the trail's head of 1 SVMs", 60s)) << svc.out();
    ontap_.append(4);
    // The first line is still in the captured output, so the second signing is recognised by
    // asking for 2 occurrences. Each signing covers a different head: after 6 events and after 10.
    ASSERT_TRUE(svc.wait_for_output("Signed the trail's head of 1 SVMs", 60s, 2)) << svc.out();
    svc.signal(SIGINT);
    EXPECT_EQ(svc.wait(10s), 0);
  }
  const std::string pub = (work_ / "trail.pub").string();
  VerifyRun good = verify_trail(work_.path(), {"--public-key", pub});
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_NE(good.out.find("2 signed checkpoints"), std::string::npos) << good.out;

  // The trail is still untouched here, so the failure comes from the key alone.
  VerifyRun wrong = verify_trail(work_.path(), {"--public-key", (work_ / "other.pub").string()});
  EXPECT_EQ(wrong.status, 1) << wrong.out;
  EXPECT_NE(wrong.out.find("does not hold for the public key"), std::string::npos) << wrong.out;

  // The changed row is in the first batch and each link's hash includes the one before it, so
  // recomputing changes every hash, including both signed heads. The chain agrees with itself
  // again, and only the signatures still hold the old hashes.
  db.query(RECOMPUTED_CHAIN);
  VerifyRun unsigned_check = verify_trail(work_.path());
  EXPECT_EQ(unsigned_check.status, 0) << "without the key a recomputed chain passes\n"
                                      << unsigned_check.out;
  VerifyRun signed_check = verify_trail(work_.path(), {"--public-key", pub});
  EXPECT_EQ(signed_check.status, 1) << signed_check.out;
  EXPECT_NE(signed_check.out.find("is not the one signed"), std::string::npos) << signed_check.out;
}

TEST(TrailSchedule, ReadFromTheConfiguration) {
  struct Case {
    const char* json;
    // The interval comes first, then the window, both in seconds.
    std::optional<std::pair<int, int>> schedule;  // nullopt: refused
  };
  // A missing section and null both give the defaults, and a value left out keeps its own default.
  // An interval of 0 is accepted.
  const Case cases[] = {
      {R"({})", std::pair{3600, 90000}},
      {R"({"trail_check": null})", std::pair{3600, 90000}},
      {R"({"trail_check": {"interval": 600}})", std::pair{600, 90000}},
      {R"({"trail_check": {"interval": 0, "window": 7200}})", std::pair{0, 7200}},
      {R"({"trail_check": {"window": 60}})", std::nullopt},
      {R"({"trail_check": {"interval": "hourly"}})", std::nullopt},
      {R"({"trail_check": 5})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Parsed outside EXPECT_THROW, so a mistake in the JSON text of a case cannot pass for a
    // refused schedule.
    Json top = Json::parse(c.json);
    if (!c.schedule) {
      EXPECT_THROW(verify::schedule_of(top), std::runtime_error);
      continue;
    }
    verify::Schedule s = verify::schedule_of(top);
    EXPECT_EQ(s.interval.count(), c.schedule->first);
    EXPECT_EQ(s.window.count(), c.schedule->second);
  }
}

// The store's batches on a table partitioned by year: dropping a year's partition is the
// retention, not tampering.
TEST(TrailRetention, ADroppedPartitionIsNoBreak) {
  // Yearly partitions start at 2000, and automatic retention is off so that the test itself
  // decides when a partition goes.
  TestDatabase db(TestDatabase::partitioned_schema(
      "SET svm_audit.partition_interval = 'yearly'; SET svm_audit.retention = 'none';"
      " SET svm_audit.first_partition = '2000-01-01';"));
  store::PgConnection conn = store::connect(db.config_json());
  store::FilePosition at;
  at.inode = 1;
  at.head = "h";
  at.name = "audit_last.xml";
  at.place = store::XmlPlace{"<Events>", 10, "x"};
  auto batch = [&](std::vector<events::EventRow> rows) {
    // Gives each batch a file position of its own. The count check in the lambda makes sure that
    // no row was taken for one already stored.
    at.inode++;
    events::Tally r = store::store_batch(conn, rows, "svm1", "audit_last.xml", at);
    ASSERT_EQ(r.stored, rows.size());
  };
  batch({access_row("/a", utc(2001, 3, 1, 0, 0, 0)), access_row("/b", utc(2001, 4, 1, 0, 0, 0))});
  // This batch spans two years: dropping 2001 takes "/c" and leaves "/d", so a link can lose just
  // part of its rows.
  batch({access_row("/c", utc(2001, 5, 1, 0, 0, 0)), access_row("/d", utc(2002, 2, 1, 0, 0, 0))});
  batch({access_row("/e", utc(2002, 3, 1, 0, 0, 0)), access_row("/f", utc(2002, 4, 1, 0, 0, 0))});
  // A re-store of stored events and one new: only the new one joins the chain.
  batch({access_row("/g", utc(2002, 5, 1, 0, 0, 0))});
  events::Tally again = store::store_batch(
      conn,
      {access_row("/e", utc(2002, 3, 1, 0, 0, 0)), access_row("/h", utc(2002, 6, 1, 0, 0, 0))},
      "svm1", "audit_last.xml", at);
  EXPECT_EQ(again.stored, 1u);
  EXPECT_EQ(again.already_stored, 1u);

  auto results = verify::verify_chains(conn, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].intact()) << verify::describe(results[0]);
  // Seven rows from the four batches and "/h"; the repeated "/e" adds nothing.
  EXPECT_EQ(results[0].rows, 8u);

  // The retention drops the oldest partitions: 2000's and 2001's.
  std::string partitions = *db.query(
      "SELECT string_agg(c.relname, ', ') FROM pg_inherits i JOIN pg_class c"
      " ON c.oid = i.inhrelid WHERE i.inhparent = 'audit_events'::regclass"
      " AND substring(pg_get_expr(c.relpartbound, c.oid) FROM 'FROM \\(''([^'']*)''\\)')"
      "::timestamptz < '2002-01-01'")[0][0];
  db.query("DROP TABLE " + partitions);
  results = verify::verify_chains(conn, {});
  EXPECT_TRUE(results[0].intact()) << verify::describe(results[0]);
  // The first link lost both of its rows and the second lost "/c". That leaves 8 - 3 = 5 rows, and
  // the cut links are counted without making the trail broken.
  EXPECT_EQ(results[0].cut_links, 2u);
  EXPECT_EQ(results[0].rows, 5u);

  // A row removed from a partition that is kept is still found.
  db.query("DELETE FROM audit_events WHERE object_name = '/f'");
  results = verify::verify_chains(conn, {});
  // "/f" was in the 2002 partition, which still exists, so retention does not account for its
  // absence.
  EXPECT_FALSE(results[0].intact());
  EXPECT_NE(verify::describe(results[0]).find("was removed"), std::string::npos)
      << verify::describe(results[0]);
}
