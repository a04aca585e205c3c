// The roles of sql/grants.sql on either layout: the service's role runs the service and the
// import and may change no stored event; the auditor's role asks the questions of README.md
// and may store nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "config/config.h"
#include "support/build_paths.h"
#include "support/db.h"
#include "support/ontap_log.h"
#include "support/service_runs.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

namespace {

// One way to set up the database: `name` labels failures through SCOPED_TRACE, `schema` is the SQL
// that a fresh TestDatabase is built from.
struct Layout {
  const char* name;
  std::string schema;
};

// The plain layout needs questions.sql appended because the auditor's test queries audit_activity
// on both layouts.
std::vector<Layout> layouts() {
  return {
      {"plain", TestDatabase::shipped_schema() + "\n" +
                    read_file(std::string(testing_support::source_dir()) + "/sql/questions.sql")},
      // Every test event is older than the first partition: they go to the default one,
      // through the trigger of the retention.
      {"partitioned by day, kept for ever",
       TestDatabase::partitioned_schema("SET svm_audit.partition_interval = 'daily';"
                                        " SET svm_audit.retention = 'none';")},
  };
}

// The outcome of `sql` run as `role` on `db`: "ok" and the rows, or the server's message.
std::string as(TestDatabase& db, const std::string& role, const std::string& sql) {
  try {
    std::string out = "ok";
    // The role is switched on the connection that the owner's checks also use, so both ways out of
    // this function reset it; otherwise later queries would run with the restricted role.
    for (const auto& row : db.query("SET ROLE \"" + role + "\"; " + sql)) {
      // A row of 4663 and NULL gives "ok 4663 -", while no rows give a bare "ok" without a space.
      // The auditor's test relies on that difference.
      for (const auto& value : row) out += " " + value.value_or("-");
    }
    db.query("RESET ROLE");
    return out;
  } catch (const std::runtime_error& e) {
    db.query("RESET ROLE");
    return e.what();
  }
}

}  // namespace

// Runs the real binary under the restricted role through import, reading and rotation, then tries
// forbidden statements directly. The TestDatabase connection stays the owner's, so what it counts
// does not depend on the grants under test.
TEST(Grants, TheServicesRoleStoresAndImportsAndChangesNoStoredEvent) {
  for (const auto& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    TempDir work;
    FakeBin bin;
    bin.add("findmnt", "exit 0");
    bin.add("mount", "echo 'mount: refused' >&2; exit 32");
    TestDatabase db(layout.schema);
    // Declared after the database, so it is destroyed first, while the database object still
    // exists.
    TestRole service(db, "");
    db.run_script("grants.sql", {"role=" + service.name()});
    const fs::path svm = work / "svm1";
    Json entry = {{"auditlog_svm", svm.string()},
                  {"auditlog_mount", "filer:/svm1"},
                  {"auditlog_log", "audit_last.xml"}};
    // The service's own credentials go into the configuration, so a missing grant shows up in the
    // program's runs and not just in the direct statements further down.
    write_file(work / "config.json",
               Json{{"database", service.config_json()}, {"svms", {entry, END_ENTRY}}}.dump(2));

    // An archive imported, the active log read, then more of it and a rotation: positions
    // saved, moved on and forgotten.
    OntapLog log(svm);
    // Ten events go to the archive and five to the new active log.
    log.append(10);
    log.rotate();
    log.append(5);
    std::string archive;
    // After a single rotation there is just one file besides the active log, so the loop can take
    // whichever it meets.
    for (const auto& f : fs::directory_iterator(svm)) {
      if (f.path() != log.active()) archive = f.path().string();
    }
    ServiceProcess import(work.path(), {}, {"import", archive});
    EXPECT_EQ(import.wait(120s), 0) << import.out() << import.err();
    std::string out = read_once(work.path());
    // These three follow the five already read, then the rotation moves them out of the active
    // log. The next run has to finish them in the archive and also read the two events of the new
    // active log.
    log.append(3);
    log.rotate();
    log.append(2);
    out += read_once(work.path());
    // With the archives gone, the third run has no new events to store; it is there to drop their
    // saved positions.
    for (const auto& f : fs::directory_iterator(svm)) {
      if (f.path() != log.active()) fs::remove(f.path());
    }
    out += read_once(work.path());
    // 10 + 5 + 3 + 2 = 20 events are expected, from the import and the service's runs together.
    EXPECT_EQ(stored(db), sorted(log.written())) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("permission denied"), std::string::npos) << out;
    EXPECT_EQ(db.query("SELECT count(*) FROM audit_read_positions WHERE auditlog_log <> ''")[0][0],
              "1")
        << "the positions of the archives deleted are forgotten, the active log's kept";

    for (const char* sql : {"UPDATE audit_events SET event_id = '4660'", "DELETE FROM audit_events",
                            "TRUNCATE audit_events"}) {
      // The table's name is part of the expected text, so a statement failing for another reason,
      // such as a missing column, does not pass.
      EXPECT_NE(as(db, service.name(), sql).find("permission denied for table audit_events"),
                std::string::npos)
          << sql;
    }
    // The trail's chain is appended to, never changed: the import's and the service's
    // batches made one that verifies.
    for (const char* sql : {"UPDATE audit_chain SET hash = hash", "DELETE FROM audit_chain",
                            "TRUNCATE audit_chain", "DELETE FROM audit_chain_signatures"}) {
      // The text is also a prefix of the message for audit_chain_signatures, so one search serves
      // all four statements. Setting hash to itself would alter no value, yet it still needs the
      // UPDATE privilege.
      EXPECT_NE(as(db, service.name(), sql).find("permission denied for table audit_chain"),
                std::string::npos)
          << sql;
    }
    VerifyRun trail = verify_trail(work.path());
    EXPECT_EQ(trail.status, 0) << trail.out;
    // Compared again after the refused statements and the verification, to show that neither
    // touched the events.
    EXPECT_EQ(stored(db), sorted(log.written()));
  }
}

// Each question is asked twice, as the auditor and as the owner, and the answers must match; the
// writes must then be refused.
TEST(Grants, TheAuditorsRoleAsksEveryQuestionAndStoresNothing) {
  // README's questions ("Asking the table"), on the events below.
  const char* const questions[] = {
      "SELECT time_created, event_id, account, subject_ip, access_list FROM audit_activity"
      " WHERE object_name = '(vol2);/a/b.txt' AND time_created >= now() - interval '30 days'"
      " ORDER BY time_created DESC",
      "SELECT time_created, event_id, account, object_name FROM audit_activity"
      " WHERE object_name LIKE '(vol2);/a/%' AND time_created >= current_date - 1"
      " AND time_created < current_date + 1 ORDER BY time_created",
      "SELECT time_created, event_id, object_name, ip_address FROM audit_activity"
      " WHERE account = 'alice' AND time_created >= current_date - 1"
      " AND time_created < current_date + 1 ORDER BY time_created",
      "SELECT time_created, object_name, account, event_id FROM audit_activity"
      " WHERE deletion AND volume = 'vol2' AND time_created >= now() - interval '7 days'"
      " ORDER BY time_created",
      "SELECT ip_address, count(*) FROM audit_events"
      " WHERE event_id = '4625' AND time_created >= now() - interval '1 hour'"
      " GROUP BY ip_address ORDER BY count(*) DESC",
      "SELECT time_created, event_id, object_name FROM audit_events WHERE auditlog_svm = 'svm1'"
      " ORDER BY time_created DESC LIMIT 100",
  };
  for (const auto& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    TestDatabase db(layout.schema);
    // Between them the three rows give every question at least one match: the 4663 for path,
    // folder and account, the 4660 for deletions, the 4625 for failed logons. Their ages of one to
    // three minutes fit the shortest window, an hour, and windows starting at current_date - 1
    // still hold them just after midnight.
    db.query(
        "INSERT INTO audit_events (auditlog_svm, event_id, time_created, object_name,"
        " subject_user_name, target_username, access_list, ip_address) VALUES"
        " ('svm1', '4663', now() - interval '1 minute', '(vol2);/a/b.txt', 'alice', NULL,"
        "  '%%4416 ', NULL),"
        " ('svm1', '4660', now() - interval '2 minutes', '(vol2);/a/c.txt', 'bob', NULL, NULL,"
        "  NULL),"
        " ('svm1', '4625', now() - interval '3 minutes', NULL, NULL, 'eve', NULL,"
        "  '198.51.100.1')");
    const std::string owner = *db.query("SELECT current_user")[0][0];
    TestRole auditor(db, "", "_auditor");
    // Only the auditor is named here and only the role in the other test, so the script has to
    // work with either one alone.
    db.run_script("grants.sql", {"auditor=" + auditor.name()});

    for (const char* sql : questions) {
      SCOPED_TRACE(sql);
      std::string asked = as(db, auditor.name(), sql);
      // The trailing space demands at least one returned value; an empty result, "ok", fails here,
      // as does an error message.
      EXPECT_EQ(asked.rfind("ok ", 0), 0u) << asked << " (and nothing found)";
      EXPECT_EQ(asked, as(db, owner, sql));
    }
    for (const char* sql : {"INSERT INTO audit_events (time_created) VALUES (now())",
                            "INSERT INTO audit_activity (time_created) VALUES (now())",
                            "UPDATE audit_events SET event_id = '4660'", "DELETE FROM audit_events",
                            "TRUNCATE audit_events", "SELECT count(*) FROM audit_read_positions"}) {
      // No object name is expected, since the statements span a view and two tables. The last one
      // is a read: the saved positions are closed to the auditor too.
      EXPECT_NE(as(db, auditor.name(), sql).find("permission denied"), std::string::npos) << sql;
    }
    EXPECT_EQ(db.query("SELECT count(*) FROM audit_events")[0][0], "3");
  }
}
