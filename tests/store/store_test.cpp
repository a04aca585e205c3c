// The watermark and the batch insert against a real server, with their log lines.
#include "store/store.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "common/columns.h"
#include "common/interrupt.h"
#include "common/interrupt_testing.h"
#include "common/log.h"
#include "support/cut_proxy.h"
#include "support/db.h"
#include "support/rows.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;
using events::EventRow;
using events::Timestamp;
using logging::Level;

namespace {

// The microseconds are not zero, so a value cut to seconds or milliseconds anywhere between the
// row and the table would no longer compare equal.
const Timestamp T0 = utc(2024, 3, 1, 10, 0, 0, 123456);

// Fixture with a database of its own, a captured log and a scratch working directory.
// insert_data_to_database is handed a connection, but fetch_database_time takes just the SVM's
// name and finds its database through the config.json in the working directory, so a test that
// needs other parameters calls use_config() before it.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_ because it is built from its path. Members are destroyed in reverse order,
  // so the scope of the working directory ends before the directory object does.
  ScopedCwd cwd_{dir_.path()};
  TestDatabase db_;
  logging::ScopedSink log_;

  // GoogleTest calls this after the whole fixture is constructed, so a derived fixture's
  // constructor can still change the database before the configuration is written.
  void SetUp() override { use_config(db_.config_json()); }

  // Replaces the whole file on each call, so parameters set by an earlier case do not linger. The
  // list of SVMs stays empty: the calls under test get the SVM's name as an argument.
  void use_config(const Json& database) {
    write_file(dir_ / "config.json", Json{{"database", database}, {"svms", Json::array()}}.dump());
  }
  // A session separate from the one that db_.query() uses, so what the tests read back through db_
  // is what was committed here, not what is pending in an open transaction.
  store::PgConnection connect() { return store::connect(db_.config_json()); }
  std::string count() { return *db_.query("SELECT count(*) FROM audit_events")[0][0]; }
  // Sessions that do not run in UTC show whether an instant is read or written by its text.
  void away_from_utc() {
    // PostgreSQL applies a database's setting to sessions that start afterwards, so this has to
    // run before connect(). A connection already open keeps its old time zone.
    db_.query("ALTER DATABASE " + db_.name() + " SET TimeZone = 'America/New_York'");
  }
};

}  // namespace

TEST_F(StoreTest, TheShippedSchemaListsTheColumnsAsTheCodeDoes) {
  // The event's columns in the table's order, besides the row id, the tag and the key, then
  // event_data.
  std::vector<std::string> want(events::COLUMNS.begin(), events::COLUMNS.end());
  // Appended last, so the comparison also demands that event_data stands after the other columns
  // in the table.
  want.emplace_back(events::EVENT_DATA);
  std::vector<std::string> table;
  // attnum > 0 leaves out PostgreSQL's system columns. A dropped column keeps its entry in
  // pg_attribute, hence the test of attisdropped. Ordering by attnum gives the order in which the
  // columns were made.
  for (const auto& row : db_.query("SELECT attname FROM pg_attribute WHERE attrelid ="
                                   " 'audit_events'::regclass AND attnum > 0 AND NOT attisdropped"
                                   " AND attname NOT IN ('id', 'auditlog_svm', 'event_key')"
                                   " ORDER BY attnum")) {
    table.push_back(*row[0]);
  }
  EXPECT_EQ(table, want);
  // The key covers every column but time_created, in the table's order: the arguments of the
  // server's key function must be the ones whose values the service hashes.
  std::vector<std::string> key(events::COLUMNS.begin(), events::COLUMNS.end());
  // TIME_CREATED is used as an index into COLUMNS here, so the constant has to match that column's
  // place in the list. Erasing another element would make the comparison with the server's
  // arguments fail.
  key.erase(key.begin() + events::TIME_CREATED);
  std::vector<std::string> arguments;
  // proargnames lists the arguments in the order of their declaration. The query does not pick one
  // signature: a second function of the same name would add its arguments to the list and fail the
  // comparison.
  for (const auto& row : db_.query("SELECT unnest(proargnames) FROM pg_proc"
                                   " WHERE proname = 'audit_event_key'")) {
    arguments.push_back(*row[0]);
  }
  EXPECT_EQ(arguments, key);
}

// An empty table is a normal start, not an error: the result is empty and a single INFO line tells
// that everything will be processed.
TEST_F(StoreTest, EmptyTableGivesNoWatermark) {
  EXPECT_EQ(store::fetch_database_time("svm1"), std::nullopt);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{
                "INFO - No data found in database or time_created is NULL. Will process all "
                "events."});
}

// Both column types must give the same kind of answer although the session runs in New York time:
// a timestamptz is an instant whatever its offset, while a timestamp has none and its clock time
// is taken as UTC.
TEST_F(StoreTest, WatermarkIsTheLatestInstantInUtc) {
  away_from_utc();
  struct Case {
    const char* type;    // of time_created
    const char* latest;  // as written by another program
    Timestamp want;
  };
  // 10:00 at +02 is 08:00 UTC, whereas 10:00:00.5 without a zone stays 10:00 UTC. The last two
  // probe the range: year 9999 does not fit a 64-bit count of nanoseconds since 1970, and the last
  // microsecond of 1999 is -1 in PostgreSQL's own count, which starts at 2000-01-01.
  const Case cases[] = {
      {"timestamptz", "2024-03-01 10:00:00.123456+02", utc(2024, 3, 1, 8, 0, 0, 123456)},
      {"timestamp", "2024-03-01 10:00:00.5", utc(2024, 3, 1, 10, 0, 0, 500000)},
      {"timestamptz", "9999-12-31 23:59:59.999999+00", utc(9999, 12, 31, 23, 59, 59, 999999)},
      {"timestamp", "1999-12-31 23:59:59.999999", utc(1999, 12, 31, 23, 59, 59, 999999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.latest);
    // The table is emptied first because the cases share it: the row of year 9999 would otherwise
    // remain the maximum in the case after it.
    db_.query(
        std::string("TRUNCATE audit_events; ALTER TABLE audit_events ALTER time_created TYPE ") +
        c.type);
    // The latest time goes in first and the one of 1990 second, so taking the last row stored
    // instead of the maximum would give the wrong answer. Neither row has a tag, and untagged rows
    // count for svm1 too.
    db_.query(std::string("INSERT INTO audit_events (time_created) VALUES ('") + c.latest +
              "'), ('1990-06-01 00:00:00+00')");
    EXPECT_EQ(store::fetch_database_time("svm1"), c.want);
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// A time_created of a type that holds no instant is a fault of the setup and is thrown to the
// caller, unlike the database errors of the next test, which are logged and give an empty result.
TEST_F(StoreTest, TimeCreatedThatIsNoPointInTimeIsNoDatabaseError) {
  for (const char* type : {"text", "date"}) {
    SCOPED_TRACE(type);
    // The USING clause is needed in the second round, which turns the column from text into date:
    // PostgreSQL has no automatic conversion for that and would refuse the ALTER.
    db_.query(std::string("TRUNCATE audit_events; ALTER TABLE audit_events ALTER time_created "
                          "TYPE ") +
              type + " USING time_created::" + type);
    db_.query("INSERT INTO audit_events (time_created) VALUES ('2024-03-01 10:00:00')");
    // Handlers are tried in order, so DbError stands before the wider std::runtime_error. Only a
    // runtime_error that is not a DbError reaches the check of the message, and returning without
    // an exception fails the test as well.
    try {
      store::fetch_database_time("svm1");
      ADD_FAILURE() << "no error";
    } catch (const store::DbError& e) {
      ADD_FAILURE() << "a database error: " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("not a point in time"), std::string::npos);
    }
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// The three cases fail at different moments: while the options are parsed, while connecting, and
// while the query runs. Each must give an empty result and a single ERROR line, with no exception
// reaching the caller.
TEST_F(StoreTest, WatermarkDatabaseErrorsAreLoggedAndGiveNone) {
  struct Case {
    const char* name;
    Json changes;          // to the database parameters
    const char* sql;       // run before, or nullptr
    const char* expected;  // the ERROR line, or its beginning when it ends in "..."
  };
  // The cases share one database, so the one that drops the table has to stay last. The first two
  // change nothing but the connection parameters.
  const Case cases[] = {
      {"unknown parameter",
       {{"bogus_option", "1"}},
       nullptr,
       "Database error fetching max time: invalid connection option \"bogus_option\""},
      {"no such database",
       {{"database", "svmac_no_such_database"}},
       nullptr,
       "Database error fetching max time: connection to server..."},
      {"no table", Json::object(), "DROP TABLE audit_events",
       "Database error fetching max time: ERROR:  relation \"audit_events\" does not exist..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json params = db_.config_json();
    // Starts from the good parameters in every round and lays the case's changes over them: a key
    // that exists is replaced, a new one is added, and an empty object leaves everything as it
    // was.
    params.update(c.changes);
    use_config(params);
    if (c.sql != nullptr) db_.query(c.sql);
    log_.clear();
    EXPECT_EQ(store::fetch_database_time("svm1"), std::nullopt);
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string want = std::string("ERROR - ") + c.expected;
    // A trailing "..." is a mark of this table and not part of the message. The three dots are cut
    // off and only the beginning is compared, as the rest of the text depends on the server;
    // without the mark the whole line has to match.
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_EQ(lines[0].substr(0, want.size()), want) << lines[0];
    } else {
      EXPECT_EQ(lines[0], want);
    }
  }
}

TEST_F(StoreTest, WatermarkIsPerSvmWhenTheTableTagsRows) {
  db_.query(
      "INSERT INTO audit_events (auditlog_svm, time_created) VALUES"
      " ('svm_a', '2024-03-01 10:00:00+00'), ('svm_a', '2024-03-01 07:00:00+00'),"
      " ('svm_b', '2024-03-01 09:00:00+00')");
  // Of svm_a's two rows the later one counts, 10:00 rather than 07:00, and svm_c gets nothing
  // although the table has rows of others.
  EXPECT_EQ(store::fetch_database_time("svm_a"), utc(2024, 3, 1, 10, 0, 0));
  EXPECT_EQ(store::fetch_database_time("svm_b"), utc(2024, 3, 1, 9, 0, 0));
  EXPECT_EQ(store::fetch_database_time("svm_c"), std::nullopt);

  // Untagged rows, such as those stored before the column existed, may be anyone's.
  db_.query("INSERT INTO audit_events (time_created) VALUES ('2024-03-01 09:30:00+00')");
  // An SVM's watermark is now the later of its own newest row and the untagged one: svm_a keeps
  // 10:00, svm_b moves from 09:00 to 09:30, and svm_c, with no rows of its own, gets 09:30.
  EXPECT_EQ(store::fetch_database_time("svm_a"), utc(2024, 3, 1, 10, 0, 0));
  EXPECT_EQ(store::fetch_database_time("svm_b"), utc(2024, 3, 1, 9, 30, 0));
  EXPECT_EQ(store::fetch_database_time("svm_c"), utc(2024, 3, 1, 9, 30, 0));

  // Without the column there is one watermark for the whole table.
  db_.query("ALTER TABLE audit_events DROP COLUMN auditlog_svm");
  // 10:00 came from a row of svm_a. With the tags gone it holds for svm_b and svm_c as well.
  EXPECT_EQ(store::fetch_database_time("svm_b"), utc(2024, 3, 1, 10, 0, 0));
  EXPECT_EQ(store::fetch_database_time("svm_c"), utc(2024, 3, 1, 10, 0, 0));
}

TEST_F(StoreTest, BatchThatSucceedsIsOneTransaction) {
  // The order matters: the second round drops the column from the shared table and nothing puts it
  // back.
  for (bool tag_column : {true, false}) {
    SCOPED_TRACE(tag_column ? "with auditlog_svm" : "without auditlog_svm");
    db_.query("TRUNCATE audit_events");
    if (!tag_column) db_.query("ALTER TABLE audit_events DROP COLUMN auditlog_svm");
    log_.clear();
    // Three kinds of event that fill different columns, so the batch cannot be written with one
    // list of filled columns, yet it must still be a single transaction.
    std::vector<EventRow> rows = {access_row("/vol1/a.txt", T0), logon_row("bob", T0 + 1s),
                                  policy_row("445", T0 + 2s)};
    store::PgConnection conn = connect();

    EXPECT_EQ(store::insert_data_to_database(conn, rows, "svm1"), 3);

    EXPECT_EQ(log_.lines(), std::vector<std::string>{"INFO - - Database Inserted 3 rows"});
    EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);  // committed
    // The literal '-' stands in when the column is gone, so that the result keeps the same number
    // of columns and one expected table serves both rounds.
    std::string tag = tag_column ? "auditlog_svm" : "'-'";
    auto stored = db_.query(
        "SELECT event_id, " + tag +
        ", object_name, target_username, subject_port, "
        "to_char(time_created AT TIME ZONE 'UTC', 'HH24:MI:SS.US'), correlation, security "
        "FROM audit_events ORDER BY id");
    using R = TestDatabase::Row;
    std::string svm = tag_column ? "svm1" : "-";
    // correlation is expected as NULL and security as an empty string, so a store that turned one
    // into the other would fail here. The fraction .123456 shows that the microseconds survive.
    EXPECT_EQ(
        stored,
        (std::vector<R>{
            {"4663", svm, "/vol1/a.txt", std::nullopt, std::nullopt, "10:00:00.123456",
             std::nullopt, ""},
            {"4624", svm, std::nullopt, "bob", std::nullopt, "10:00:01.123456", std::nullopt, ""},
            {"4719", svm, std::nullopt, std::nullopt, "445", "10:00:02.123456", std::nullopt, ""},
        }));
    // One transaction: every row carries the same creating transaction id.
    EXPECT_EQ(db_.query("SELECT count(DISTINCT xmin::text) FROM audit_events")[0][0], "1");
  }
}

// The unique index on the key is what makes a repeated event skippable. Where a table has the key
// column but not the index, rows still get their keys and the repeat is stored a second time.
TEST_F(StoreTest, RowsCarryTheirKeysWhereTheTableHasThemAndAStoredEventIsSkipped) {
  struct Case {
    const char* name;
    const char* change;       // to the shipped table
    const char* second_info;  // after storing a, b and then b, c
    const char* stored;       // object names, in order
  };
  // Storing a, b and then b, c gives three rows and one event already stored with the index, or
  // four rows with b twice without it.
  const Case cases[] = {
      {"shipped table", "", "- Already stored: 1 events", "a b c"},
      {"key column without its unique index", "DROP INDEX audit_events_event_key_idx",
       "- Database Inserted 2 rows", "a b b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh database, because the second one drops the index and its rows must
    // not mix with those of the first.
    TestDatabase db;
    if (*c.change != '\0') db.query(c.change);
    store::PgConnection conn = store::connect(db.config_json());
    // All rows share T0 and differ in the object's name alone, so the "b" of the second batch is
    // the same event as the "b" of the first.
    auto rows = [](std::initializer_list<const char*> names) {
      std::vector<EventRow> out;
      for (const char* name : names) out.push_back(access_row(name, T0));
      return out;
    };
    EXPECT_EQ(store::insert_data_to_database(conn, rows({"a", "b"}), "svm1"), 2u);
    log_.clear();
    // Starts at a value that neither case expects, which shows that the call sets the count even
    // when it is zero.
    std::size_t already = 99;
    store::insert_data_to_database(conn, rows({"b", "c"}), "svm1", nullptr, &already);
    auto infos = log_.messages(Level::info);
    EXPECT_NE(std::find(infos.begin(), infos.end(), c.second_info), infos.end())
        << ::testing::PrintToString(infos);
    EXPECT_EQ(already, *c.change == '\0' ? 1u : 0u);
    std::string names;
    for (const auto& r : db.query("SELECT object_name FROM audit_events ORDER BY id")) {
      names += (names.empty() ? "" : " ") + *r[0];
    }
    EXPECT_EQ(names, c.stored);
    // Each key is the one the server computes for the row.
    EXPECT_EQ(db.query("SELECT count(*) FROM audit_events WHERE event_key IS DISTINCT FROM "
                       "audit_event_key(event_id, event_name, version, source, level, opcode,"
                       " keywords, result, correlation, channel, computer, computer_uuid,"
                       " security, subject_ip, subject_user_sid, subject_domain_name,"
                       " subject_user_name, subject_port, object_server, object_type,"
                       " handle_id, object_name, access_list, access_mask, desired_access,"
                       " attributes, information_set, information_requested, old_sd, new_sd,"
                       " ip_address, ip_port, target_user_sid, target_username,"
                       " target_domain_name, authentication_package_name, logon_type, status,"
                       " failure_reason, failure_reason_string)")[0][0],
              "0");
  }
}

// In March 2024, before the change to summer time, New York is five hours behind UTC. If the
// session's zone got into the conversion, a timestamp column would hold 05:00 instead of 10:00.
TEST_F(StoreTest, InsertKeepsTheInstantWhateverTheColumnType) {
  away_from_utc();
  struct Case {
    const char* type;
    const char* stored;  // time_created as text in a UTC session
  };
  const Case cases[] = {
      {"timestamptz", "2024-03-01 10:00:00.123456+00"},
      {"timestamp", "2024-03-01 10:00:00.123456"},  // the UTC clock time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    db_.query(std::string("TRUNCATE audit_events; ALTER TABLE audit_events ALTER time_created "
                          "TYPE ") +
              c.type);
    std::vector<EventRow> rows = {access_row("/vol1/a.txt", T0)};
    store::PgConnection conn = connect();
    ASSERT_EQ(store::insert_data_to_database(conn, rows, "svm1"), 1);
    // The text of a timestamptz depends on the session's zone, so the zone is set in the same
    // query string, and the result is that of its last statement. The check after this one reads
    // the instant back as the service does.
    EXPECT_EQ(db_.query("SET TimeZone = 'UTC'; SELECT time_created::text FROM audit_events")[0][0],
              c.stored);
    EXPECT_EQ(store::fetch_database_time("svm1"), T0);
  }
}

// However a row is refused, the others of its batch are stored, in their order, and the refused
// one gets an ERROR line of its own. The INFO line counts what was really stored.
TEST_F(StoreTest, RefusedRowsFailAloneAndTheOthersAreStored) {
  // Logon rows have no object name. For them the condition is NULL, which a CHECK constraint lets
  // pass, so they are never refused by it.
  db_.query(
      "ALTER TABLE audit_events ADD CONSTRAINT no_refused CHECK (object_name NOT LIKE "
      "'refuse%')");
  // The three fail at different stages: the constraint when the row is inserted, the bad text when
  // the server takes in the value, and the unknown column when the statement is analysed. The last
  // two names also begin with "refuse", but the earlier failure is the one reported.
  enum class Refusal { check, bad_utf8, unknown_column };
  struct Case {
    const char* name;
    int rows;
    std::vector<int> refused;
    Refusal how;
    const char* server_says;  // part of each ERROR line
  };
  const Case cases[] = {
      {"one in the middle", 3, {1}, Refusal::check, "violates check constraint \"no_refused\""},
      {"every row", 3, {0, 1, 2}, Refusal::check, "violates check constraint"},
      {"first, middle and last of many",
       1500,
       {0, 700, 701, 1499},
       Refusal::check,
       "violates check constraint"},
      {"text that is not UTF-8", 3, {1}, Refusal::bad_utf8, "invalid byte sequence"},
      {"a column the table lacks",
       4,
       {2},
       Refusal::unknown_column,
       "column \"no_such_column\" of relation \"audit_events\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.query("TRUNCATE audit_events");
    log_.clear();
    std::vector<EventRow> rows;
    std::vector<std::optional<std::string>> want_stored;
    for (int i = 0; i < c.rows; ++i) {
      bool refused = std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end();
      std::string name = (refused ? "refuse-" : "keep-") + std::to_string(i);
      // The byte 0xFF occurs nowhere in valid UTF-8, so the server cannot accept the value
      // whatever column it goes to.
      if (refused && c.how == Refusal::bad_utf8) name += "\xff";
      // In short batches every other row is a logon, so that the batch needs statements for
      // more than one list of columns; long ones have long runs of the same columns.
      bool logon = c.rows < 100 && i % 2 == 1 && !refused;
      // A refused row is an access row in every case, since the ERROR lines checked below name
      // event ID 4663. In the batch of four, rows 0 and 2 are access rows and rows 1 and 3 are
      // logons.
      rows.push_back(logon ? logon_row(name, T0) : access_row(name, T0));
      if (refused && c.how == Refusal::unknown_column) {
        events::Field extra{"no_such_column", std::string("x")};
        rows.back().push_back(std::move(extra));
      }
      if (!refused) want_stored.emplace_back(name);
    }
    store::PgConnection conn = connect();

    int stored = store::insert_data_to_database(conn, rows, "svm1");

    EXPECT_EQ(stored, c.rows - static_cast<int>(c.refused.size()));
    auto errors = log_.messages(Level::error);
    // Checked with ASSERT because the loop below uses the same index for errors and for c.refused:
    // the lines must come one per refused row and in the order of the batch.
    ASSERT_EQ(errors.size(), c.refused.size());
    for (std::size_t k = 0; k < errors.size(); ++k) {
      SCOPED_TRACE(errors[k]);
      EXPECT_EQ(errors[k].rfind("[svm1] Database insertion error for event ID 4663: ERROR:  ", 0),
                0u);
      EXPECT_NE(errors[k].find(c.server_says), std::string::npos);
      // The constraint's message carries the failing row's values. The comma after the number
      // makes the match exact: "refuse-70," would not be found in the text of row 700. The other
      // two kinds of error do not show the row.
      if (c.how == Refusal::check) {  // the failing row's text names the row
        EXPECT_NE(errors[k].find("refuse-" + std::to_string(c.refused[k]) + ","),
                  std::string::npos);
      }
    }
    auto infos = log_.messages(Level::info);
    if (stored > 0) {
      EXPECT_EQ(infos,
                std::vector<std::string>{fmt::format("- Database Inserted {} rows", stored)});
    } else {
      EXPECT_EQ(infos, std::vector<std::string>{});
    }
    // Access rows hold their name in object_name and logons in target_username. Ordering by id
    // shows that storing the rows around a refused one did not change their sequence.
    auto names =
        db_.query("SELECT coalesce(object_name, target_username) FROM audit_events ORDER BY id");
    std::vector<std::optional<std::string>> got;
    for (auto& r : names) got.push_back(r[0]);
    EXPECT_EQ(got, want_stored);
    EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);
  }
}

// Some failures would hit every row alike, or say nothing about the row itself. Those must not be
// logged 300 times: the batch ends with one line and nothing stored, while an error that belongs
// to one row costs that row alone.
TEST_F(StoreTest, FailureThatIsNotTheRowsOwnEndsTheBatchWithOneLine) {
  // Raises `sqlstate` for the row whose object is "odd"; others pass.
  auto trigger = [](const char* sqlstate) {
    return fmt::format(
        "CREATE FUNCTION odd() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " IF NEW.object_name = 'odd' THEN RAISE EXCEPTION 'odd row' USING ERRCODE = '{}';"
        " END IF; RETURN NEW; END $$;"
        "CREATE TRIGGER odd BEFORE INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION odd()",
        sqlstate);
  };
  struct Case {
    const char* name;
    std::string sql;    // run before, as the table's owner
    bool as_reader;     // insert as a role that may only SELECT
    // Zero means that the batch has no such row, which is why the loop below also asks for odd >
    // 0.
    std::size_t odd;    // the index of the row named "odd"
    const char* error;  // the first line of the one ERROR message ("..." for a row's line)
  };
  // The SQLSTATE decides. P0001 is a plain RAISE EXCEPTION and ends the batch, while 22023 is in
  // the class of data exceptions and is laid to the row. The class alone is not enough: a missing
  // table (42P01) ends the batch, yet the missing column (42703) of the test before refuses a
  // single row.
  const Case cases[] = {
      {"INSERT not granted", "", true, 0,
       "[svm1] Database error for the whole batch of 300 rows, none stored: ERROR:  permission "
       "denied for table audit_events"},
      {"no table", "DROP TABLE audit_events", false, 0,
       "[svm1] Database error for the whole batch of 300 rows, none stored: ERROR:  relation "
       "\"audit_events\" does not exist"},
      {"a trigger's exception for one row", trigger("P0001"), false, 150,
       "[svm1] Database error for the whole batch of 300 rows, none stored: ERROR:  odd row"},
      {"a trigger's data exception for one row: the row's own", trigger("22023"), false, 150,
       "[svm1] Database insertion error for event ID 4663: ERROR:  odd row..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    TestRole reader(db, "GRANT SELECT ON audit_events TO {role}");
    if (!c.sql.empty()) db.query(c.sql);
    std::vector<EventRow> rows;
    for (int i = 0; i < 300; ++i) {
      // The rows lie a microsecond apart because nearly all have the same name. At one common time
      // they would be the same event and be skipped as stored already, and 299 would not be
      // reached.
      rows.push_back(access_row(i == static_cast<int>(c.odd) && c.odd > 0 ? "odd" : "keep",
                                T0 + std::chrono::microseconds{i}));
    }
    log_.clear();
    store::PgConnection conn =
        store::connect(c.as_reader ? reader.config_json() : db.config_json());
    std::vector<std::size_t> refused = {99};  // cleared by the call

    int stored = store::insert_data_to_database(conn, rows, "svm1", &refused);

    auto errors = log_.messages(Level::error);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    std::string want = c.error;
    // The dots mark the case where the error is the row's own: 299 of 300 are stored and index 150
    // is reported as refused. Without them nothing is stored and the list of refused rows comes
    // back empty, as no row was to blame.
    bool row_error = want.ends_with("...");
    if (row_error) {
      want.resize(want.size() - 3);
      EXPECT_EQ(errors[0].substr(0, want.size()), want) << errors[0];
      EXPECT_EQ(stored, 299);
      EXPECT_EQ(refused, std::vector<std::size_t>{c.odd});
    } else {
      // The server's further lines (LINE, CONTEXT), if any, follow on lines of their own.
      EXPECT_EQ(errors[0].substr(0, errors[0].find('\n')), want);
      EXPECT_EQ(stored, 0);
      EXPECT_EQ(refused, std::vector<std::size_t>{});
      EXPECT_EQ(log_.messages(Level::info), std::vector<std::string>{});
      // The count is skipped where the case has dropped the table, since the query itself would
      // fail.
      if (c.sql.rfind("DROP TABLE", 0) != 0) {
        EXPECT_EQ(*db.query("SELECT count(*) FROM audit_events")[0][0], "0");
      }
    }
    EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);  // usable for the next batch
  }
}

TEST_F(StoreTest, EmptyBatchSendsNothing) {
  store::PgConnection conn = connect();
  std::vector<EventRow> rows;
  // An empty batch also writes no "Inserted 0 rows" line.
  EXPECT_EQ(store::insert_data_to_database(conn, rows, "svm1"), 0);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
  EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);  // not even BEGIN went out
}

TEST_F(StoreTest, LargeMixedBatchIsStoredWholeAndInOrder) {
  // Several megabytes: more than the socket buffers hold while the server answers.
  std::vector<EventRow> rows;
  std::vector<TestDatabase::Row> want;
  const std::string long_path = "/vol1/" + std::string(900, 'p');
  const auto t0_us = T0.time_since_epoch().count();
  for (int i = 0; i < 6000; ++i) {
    Timestamp t = T0 + std::chrono::microseconds{i};
    std::string value = std::to_string(i);
    // Up to row 2999 the type changes with every row, after that in runs of 97. Row 3000 gives
    // 3000 / 97 = 30 and type 0, and row 3007 gives 31 and type 1, so both short and long runs of
    // equal columns are sent.
    int type = i < 3000 ? i % 3 : (i / 97) % 3;  // alternating, then in runs
    if (type == 0) {
      value = long_path + value;
      rows.push_back(access_row(value, t));
    } else if (type == 1) {
      rows.push_back(logon_row(value, t));
    } else {
      rows.push_back(policy_row(value, t));
    }
    want.push_back({type == 0   ? "4663"
                    : type == 1 ? "4624"
                                : "4719",
                    value, std::to_string(t0_us + i)});
  }
  store::PgConnection conn = connect();
  EXPECT_EQ(store::insert_data_to_database(conn, rows, "svm1"), 6000);
  // Each type keeps its number in another column, and coalesce picks the one that is filled. The
  // time is compared as whole microseconds since 1970, which grow by one per row, so a lost,
  // doubled or swapped row shows.
  auto stored = db_.query(
      "SELECT event_id, coalesce(object_name, target_username, subject_port),"
      " (extract(epoch FROM time_created) * 1000000)::bigint FROM audit_events ORDER BY id");
  ASSERT_EQ(stored.size(), want.size());
  // ASSERT stops at the first difference, so one shifted row does not print thousands of failures.
  // The sizes were compared before, so the index is valid in both lists.
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(stored[i], want[i]) << "row " << i;
  }
}

TEST_F(StoreTest, ConnectionKilledInTheMiddleStoresNothing) {
  // The row "stall" waits in the server until a second connection ends its session.
  db_.query(
      "CREATE FUNCTION stall() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF NEW.object_name = 'stall' THEN PERFORM pg_sleep(60); END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER stall BEFORE INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION "
      "stall()");
  std::vector<EventRow> rows;
  for (const char* name : {"a", "b", "stall", "c", "d"}) rows.push_back(access_row(name, T0));
  store::PgConnection conn = connect();
  // Looks for the session that sits in pg_sleep, up to 500 times with 20 ms between, so for at
  // least ten seconds. It has to run in a thread because the insert below blocks until the server
  // ends its session.
  std::thread killer([this] {
    for (int i = 0; i < 500; ++i) {
      auto killed = db_.query(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
          " WHERE datname = current_database() AND wait_event = 'PgSleep'");
      if (!killed.empty()) return;
      std::this_thread::sleep_for(20ms);
    }
  });

  // EXPECT and not ASSERT: a failed ASSERT would leave the function before the join below, and
  // destroying a thread that is still joinable ends the whole program.
  EXPECT_THROW(store::insert_data_to_database(conn, rows, "svm1"), store::DbError);
  killer.join();

  auto errors = log_.messages(Level::error);
  // Two lines are expected: the first gives the server's last message at the row being stored, the
  // second tells that the batch as a whole is lost.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("[svm1] Database insertion error for event ID 4663: FATAL:  "
                            "terminating connection due to administrator command",
                            0),
            0u)
      << errors[0];
  EXPECT_EQ(errors[1].rfind("[svm1] General database error during insertion batch: ", 0), 0u)
      << errors[1];
  EXPECT_EQ(log_.messages(Level::info), std::vector<std::string>{});
  // "a" and "b" had been sent before the stalled row, but their transaction never committed.
  EXPECT_EQ(count(), "0");
}

TEST_F(StoreTest, ConnectionLostWhileUndoingARefusedRowStoresNothing) {
  // The row "refuse" fails the batch, which is stored again row by row; the proxy ends the
  // connection when that pass undoes the refused row, so the batch is never committed.
  using Store = std::function<std::uint64_t(store::PgConnection&, const std::vector<EventRow>&)>;
  struct Case {
    const char* name;
    std::string schema;
    Store store;
    const char* left_behind;          // counts what the batch would have stored
    std::vector<std::string> errors;  // the beginnings of the ERROR lines
  };
  const std::string refused =
      "[svm1] Database insertion error for event ID 4663: ERROR:  new row for relation "
      "\"audit_events\" violates check constraint \"no_refused\"";
  const store::FilePosition at{7,   "head", "audit.xml",
                               500, {},     store::XmlPlace{"<Events>", 500, "tail"}};
  // The two ways of storing report the loss differently: the plain insert logs a second ERROR line
  // for the batch, while store_batch logs the refused row alone and leaves the rest to the
  // exception.
  const Case cases[] = {
      {"the batch insert into a plain table",
       PLAIN_SCHEMA,
       [](auto& conn, auto& rows) { return store::insert_data_to_database(conn, rows, "svm1"); },
       "SELECT count(*) FROM audit_events",
       {refused,
        "[svm1] General database error during insertion batch: server closed the connection "
        "unexpectedly"}},
      {"a batch stored with its read position",
       TestDatabase::shipped_schema(),
       [&at](auto& conn, auto& rows) {
         return store::store_batch(conn, rows, "svm1", "audit.xml", at).stored;
       },
       "SELECT (SELECT count(*) FROM audit_events) + (SELECT count(*) FROM audit_read_positions)",
       {refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db(c.schema);
    db.query("ALTER TABLE audit_events ADD CONSTRAINT no_refused CHECK (object_name <> 'refuse')");
    std::vector<EventRow> rows;
    for (const char* name : {"a", "b", "refuse", "c", "d"}) {
      rows.push_back(access_row(name, T0 + std::chrono::microseconds(rows.size())));
    }
    log_.clear();
    // The proxy cuts at the text of the statement that undoes a refused row. The name of the
    // savepoint is therefore shared with the store's SQL: if it changes there, no cut happens and
    // the count of cuts below shows it.
    CutProxy proxy("ROLLBACK TO SAVEPOINT svmac_row");
    {
      store::PgConnection conn = store::connect(proxy.route(db.config_json()));
      // With the connection gone, the batch cannot be ended either: that goes up.
      EXPECT_THROW(c.store(conn, rows), store::DbError);
    }
    EXPECT_EQ(proxy.cuts(), 1);
    auto errors = log_.messages(Level::error);
    ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
    for (std::size_t k = 0; k < errors.size(); ++k) {
      EXPECT_EQ(errors[k].rfind(c.errors[k], 0), 0u) << errors[k];
    }
    EXPECT_EQ(log_.messages(Level::info), std::vector<std::string>{});
    // For store_batch this adds up events and read positions: a position saved without its events
    // would make a later read skip them.
    EXPECT_EQ(db.query(c.left_behind)[0][0], "0");

    // On a connection that holds, the same batch is stored once, without the refused row.
    log_.clear();
    // Goes straight to the server, past the proxy, so undoing the refused row works this time and
    // four of the five rows are stored.
    store::PgConnection direct = store::connect(db.config_json());
    EXPECT_EQ(c.store(direct, rows), 4u);
    errors = log_.messages(Level::error);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind(refused, 0), 0u) << errors[0];
    std::vector<std::optional<std::string>> names;
    for (auto& r : db.query("SELECT object_name FROM audit_events ORDER BY time_created")) {
      names.push_back(r[0]);
    }
    EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"a", "b", "c", "d"}));
  }
}

TEST_F(StoreTest, RefusedCommitStoresNothing) {
  // A deferred constraint is checked at COMMIT and not at the INSERT, so every statement succeeds
  // and the transaction fails at its very end.
  db_.query(
      "ALTER TABLE audit_events ADD CONSTRAINT one_per_object UNIQUE (object_name) "
      "DEFERRABLE INITIALLY DEFERRED");
  struct Case {
    const char* name;
    std::vector<const char*> objects;  // a repeated one breaks the constraint at commit
    std::size_t row_errors;
  };
  // In the second case the bad byte gets "b" refused first, so the batch has already dealt with
  // one failure when the repeated "a" breaks the commit. That makes two ERROR lines, with the
  // commit's last.
  const Case cases[] = {
      {"all rows accepted until the commit", {"a", "b", "a"}, 0},
      {"a row refused before the commit", {"a", "b\xff", "a"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    std::vector<EventRow> rows;
    // Distinct events (one microsecond apart) that break the constraint on the object only.
    for (const char* name : c.objects) {
      rows.push_back(access_row(name, T0 + std::chrono::microseconds(rows.size())));
    }
    store::PgConnection conn = connect();

    // The rows had been accepted one by one, but the result must count what was committed, and
    // that is nothing.
    EXPECT_EQ(store::insert_data_to_database(conn, rows, "svm1"), 0);

    auto errors = log_.messages(Level::error);
    ASSERT_EQ(errors.size(), c.row_errors + 1);
    EXPECT_EQ(errors.back().rfind("[svm1] General database error during insertion batch: "
                                  "ERROR:  duplicate key value violates unique constraint "
                                  "\"one_per_object\"",
                                  0),
              0u)
        << errors.back();
    EXPECT_EQ(log_.messages(Level::info), std::vector<std::string>{});
    EXPECT_EQ(count(), "0");
    // The connection is left usable for the next batch.
    std::vector<EventRow> next = {access_row("c", T0)};
    EXPECT_EQ(store::insert_data_to_database(conn, next, "svm1"), 1);
    // Removes the "c" just stored, as the next case expects to find the table empty after its own
    // failed commit.
    db_.query("TRUNCATE audit_events");
  }
}

TEST_F(StoreTest, InterruptPassesThrough) {
  std::vector<EventRow> rows = {access_row("a", T0)};
  // The statement runs in a child process, so the interrupt requested there does not reach the
  // other tests. Code 3 is reached only if both calls throw Interrupted; if either returns
  // normally, the child ends with 0.
  EXPECT_EXIT(
      {
        store::PgConnection conn = connect();
        interrupt::set_requested_for_tests(true);
        try {
          store::insert_data_to_database(conn, rows, "svm1");
        } catch (const interrupt::Interrupted&) {
          try {
            // This call turns database errors into a log line and an empty result. An interrupt
            // must not be taken for one of those, or the service would carry on after being told
            // to stop.
            store::fetch_database_time("svm1");
          } catch (const interrupt::Interrupted&) {
            // _Exit ends the child at once and runs no destructors, so the child does not tear
            // down the fixture's database and directory, which the parent still uses below.
            std::_Exit(3);
          }
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(count(), "0");
}

namespace {

class BatchWriterTest : public StoreTest {
 protected:
  // Runs once the base class has built db_ and before SetUp(), so each test of this fixture finds
  // the tables of the shipped script, among them the one for read positions.
  BatchWriterTest() { db_.query(TestDatabase::shipped_schema()); }

  // The one number serves both as the file's size and as the offset inside it, and the time of
  // modification stays empty. Tests give each batch another number and can tell from
  // stored_offset() which position was saved last.
  static store::FilePosition position(std::uint64_t offset) {
    return {42,     "head", "/mnt/svm1/audit_last.xml",
            offset, {},     store::XmlPlace{"<Events>", offset, "tail"}};
  }
  // Reads the first row without looking whether there is one, so it may be called only after a
  // position has been stored.
  std::string stored_offset() {
    return db_.query("SELECT byte_offset FROM audit_read_positions")[0][0].value_or("none");
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& row : db_.query("SELECT object_name FROM audit_events ORDER BY 1")) {
      out.push_back(row[0].value_or("(null)"));
    }
    return out;
  }
  // All rows have the time T0, so two rows of the same name are the same event, in one batch or
  // across several.
  static std::vector<EventRow> rows_named(std::initializer_list<const char*> names) {
    std::vector<EventRow> rows;
    for (const char* name : names) rows.push_back(access_row(name, T0));
    return rows;
  }
};

}  // namespace

TEST_F(BatchWriterTest, ValuesGoThroughTheCopyUnchangedWithTheServersKey) {
  // In the text format of COPY a tab separates columns, a newline ends the row, a backslash starts
  // an escape and \N means NULL. The list has each of them inside a value, a backslash at the very
  // end, where it would swallow the separator, and an empty string, which must not become NULL.
  const std::string odd[] = {"back\\slash", "tab\there", "new\nline", "cr\rhere",
                             "ünïcødé ✓",   "\\N",       "",          "end\\"};
  std::vector<EventRow> rows;
  for (const auto& value : odd) {
    EventRow row = access_row(value, T0);
    set(row, "subject_user_name", value);
    rows.push_back(std::move(row));
  }
  store::PgConnection conn = connect();
  store::BatchWriter writer(conn, "svm1", "audit_last.xml");
  writer.send(rows);
  events::Tally result = writer.commit(position(1000));

  EXPECT_EQ(result.stored, std::size(odd));
  EXPECT_EQ(result.already_stored, 0u);
  EXPECT_EQ(result.refused, 0u);
  EXPECT_EQ(stored_offset(), "1000");
  auto r = db_.query(
      "SELECT object_name, subject_user_name, auditlog_svm, access_list IS NULL,"
      " event_key = audit_event_key(event_id, event_name, version, source, level, opcode,"
      "  keywords, result, correlation, channel, computer, computer_uuid, security, subject_ip,"
      "  subject_user_sid, subject_domain_name, subject_user_name, subject_port,"
      "  object_server, object_type, handle_id, object_name, access_list, access_mask,"
      "  desired_access, attributes, information_set, information_requested, old_sd, new_sd,"
      "  ip_address, ip_port, target_user_sid, target_username, target_domain_name,"
      "  authentication_package_name, logon_type, status, failure_reason,"
      "  failure_reason_string),"
      " time_created = '2024-03-01 10:00:00.123456+00'"
      " FROM audit_events");
  std::set<std::string> seen;
  for (const auto& row : r) {
    SCOPED_TRACE(*row[0]);
    seen.insert(*row[0]);
    // The value went into two columns, so a separator that slipped through unescaped would shift
    // one of them and break the match.
    EXPECT_EQ(row[1], row[0]);
    EXPECT_EQ(row[2], "svm1");
    EXPECT_EQ(row[3], "t") << "a column the row leaves out is NULL";
    EXPECT_EQ(row[4], "t") << "the key is the one the server computes";
    EXPECT_EQ(row[5], "t");
  }
  // The loop checks the rows that are there; this comparison shows that none is missing or
  // altered.
  EXPECT_EQ(seen, std::set<std::string>(std::begin(odd), std::end(odd)));
  EXPECT_EQ(log_.messages(Level::error), std::vector<std::string>{});
}

TEST_F(BatchWriterTest, ABatchThatMeetsAStoredEventOrARefusedRowIsStoredTheCarefulWay) {
  db_.query("ALTER TABLE audit_events ADD CONSTRAINT no_bad CHECK (object_name <> 'bad')");
  store::PgConnection conn = connect();
  {
    store::BatchWriter first(conn, "svm1", "audit_last.xml");
    auto rows = rows_named({"a", "b"});
    first.send(rows);
    // Puts "a" and "b" into the table by the fast way, so that the writers below meet events that
    // are stored already.
    EXPECT_EQ(first.commit(position(10)).stored, 2u);
  }
  store::BatchWriter writer(conn, "svm1", "audit_last.xml");
  auto rows = rows_named({"a", "c"});  // "a" is stored already
  writer.send(rows);
  // COPY has no way to skip a row that breaks the unique index: the whole copy fails. The writer
  // therefore has to store the same rows again one by one, and the tally shows the outcome: "c"
  // stored, "a" found there.
  events::Tally result = writer.commit(position(20));
  EXPECT_EQ(result.stored, 1u);
  EXPECT_EQ(result.already_stored, 1u);
  EXPECT_EQ(result.refused, 0u);
  EXPECT_EQ(stored_offset(), "20");
  // Later batches of the file go the careful way at once, refused rows included.
  rows = rows_named({"b", "bad", "d"});
  writer.send(rows);
  result = writer.commit(position(30));
  // The three rows end in three different ways: "d" is stored, "b" was there from the first
  // writer, and "bad" breaks the constraint. The position moves on to 30 all the same, so a
  // refused row does not hold up the file.
  EXPECT_EQ(result.stored, 1u);
  EXPECT_EQ(result.already_stored, 1u);
  EXPECT_EQ(result.refused, 1u);
  EXPECT_EQ(stored_offset(), "30");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  auto errors = log_.messages(Level::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("[svm1] Database insertion error for event ID 4663: ", 0), 0u)
      << errors[0];

  // A new writer tries the fast way again; a refused row in it is handled the same.
  store::BatchWriter next(conn, "svm1", "audit_last.xml");
  rows = rows_named({"e", "bad"});
  next.send(rows);
  result = next.commit(position(40));
  EXPECT_EQ(result.stored, 1u);
  EXPECT_EQ(result.already_stored, 0u);
  EXPECT_EQ(result.refused, 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(BatchWriterTest, EventDataGoesInAndIntoTheKeysOfUnmappedIdsAlone) {
  // A mapped event keeps the key of its columns, with or without event_data; an event of
  // another ID is known by its event_data too. COPY and INSERT (the careful way, after a row
  // that is stored already) compute the same keys.
  auto with_data = [](EventRow row, const char* event_id, const char* data) {
    set(row, "event_id", std::string(event_id));
    // event_data is added as a further field and is not one of the mapped columns, so a row
    // without it simply lacks the field.
    row.push_back({events::EVENT_DATA, std::string(data)});
    return row;
  };
  // The last two agree in time and in every mapped column and differ in event_data alone. If the
  // key left event_data out, they would be one event and the second would be skipped.
  const std::vector<EventRow> rows = {
      with_data(access_row("b", T0), "4663", R"({"ObjectName": "b", "Extra": "1"})"),
      with_data(access_row("x", T0), "9999", R"({"NewPath": "one", "Tab": "\t\r\n"})"),
      with_data(access_row("x", T0), "9999", R"({"NewPath": "two", "Tab": "\t\r\n"})"),
  };
  for (bool careful : {false, true}) {
    SCOPED_TRACE(careful ? "INSERT" : "COPY");
    db_.query("TRUNCATE audit_events, audit_read_positions");
    store::PgConnection conn = connect();
    store::BatchWriter writer(conn, "svm1", "audit_last.xml");
    // A copy, because send() takes the rows it is given and the second round needs them again.
    std::vector<EventRow> batch = rows;
    if (careful) {
      // The same event as the first row, without event_data: stored already, so the batch
      // goes the careful way. Its key is the same: it is not stored again.
      std::vector<EventRow> first = {access_row("b", T0)};
      writer.send(first);
      writer.commit(position(10));
    }
    writer.send(batch);
    events::Tally result = writer.commit(position(20));
    // By COPY all three are new. The careful way finds the first one stored already, even though
    // it now carries event_data, and stores the other two.
    EXPECT_EQ(result.stored, careful ? 2u : 3u);
    EXPECT_EQ(result.already_stored, careful ? 1u : 0u);
    auto r = db_.query(
        "SELECT event_id, object_name, event_data->>'NewPath', event_data->>'Tab',"
        " event_key = audit_event_key(event_id, event_name, version, source, level, opcode,"
        "  keywords, result, correlation, channel, computer, computer_uuid, security, subject_ip,"
        "  subject_user_sid, subject_domain_name, subject_user_name, subject_port,"
        "  object_server, object_type, handle_id, object_name, access_list, access_mask,"
        "  desired_access, attributes, information_set, information_requested, old_sd, new_sd,"
        "  ip_address, ip_port, target_user_sid, target_username, target_domain_name,"
        "  authentication_package_name, logon_type, status, failure_reason,"
        "  failure_reason_string)"
        " FROM audit_events ORDER BY event_id, event_data->>'NewPath'");
    using Row = TestDatabase::Row;
    // The last column tells whether the key equals the one computed from the mapped columns: true
    // for 4663, false for 9999, whose key takes in event_data. The raw strings pass \t\r\n as JSON
    // escapes, and the query gives back the real characters.
    EXPECT_EQ(r, (std::vector<Row>{{"4663", "b", std::nullopt, std::nullopt, "t"},
                                   {"9999", "x", "one", "\t\r\n", "f"},
                                   {"9999", "x", "two", "\t\r\n", "f"}}));
  }
}

TEST_F(BatchWriterTest, ABatchLeftOpenIsNotStored) {
  store::PgConnection conn = connect();
  {
    store::BatchWriter writer(conn, "svm1", "audit_last.xml");
    auto rows = rows_named({"a", "b"});
    writer.send(rows);
  }  // an error on its way up leaves the batch open
  // The writer's destructor closes the connection when a batch is still open, which makes the
  // server roll it back. Left open, the connection would carry a half-sent batch into whatever is
  // run on it next.
  EXPECT_THROW(conn.exec("SELECT 1"), store::DbError) << "the connection is closed";
  EXPECT_EQ(count(), "0");
  EXPECT_EQ(db_.query("SELECT count(*) FROM audit_read_positions")[0][0], "0");
}

TEST_F(BatchWriterTest, PositionsOfBothFormatsComeBackAsStored) {
  store::PgConnection conn = connect();
  // An EVTX record number goes to a signed bigint column; numbers from 2^63 on must come back
  // as they went in.
  const std::uint64_t numbers[] = {0, 1, (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63,
                                   std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t number : numbers) {
    SCOPED_TRACE(number);
    store::FilePosition at{42,    "record 1",          "/mnt/svm1/audit_last.evtx",
                           69632, 1700000000123456789, store::EvtxPlace{number, 4096}};
    // From the second round on the event "a" is stored already, so this also shows that the
    // position is replaced when a batch brings nothing new. One position per log remains, as the
    // size checked below says.
    store::store_batch(conn, rows_named({"a"}), "svm1", "audit_last.evtx", at);
    auto positions = store::read_positions(conn, "svm1", "audit_last.evtx");
    ASSERT_EQ(positions.size(), 1u);
    ASSERT_NE(positions[0].evtx(), nullptr);
    EXPECT_EQ(positions[0].evtx()->record_number, number);
    EXPECT_EQ(positions[0].evtx()->chunk_offset, 4096u);
    EXPECT_EQ(positions[0].mtime_ns, 1700000000123456789);
  }
  // An XML file's place, its bytes kept exactly, and a read still going on (no size).
  const std::string prologue("<?xml?>\n<Events xmlns=\"x\">\0\xff", 28);
  // The strings hold zero bytes, so they are built with an explicit length; otherwise they would
  // end at the first zero. The prologue's 28 are 7 for the declaration, 1 for the newline, 18 for
  // the tag and 2 for the last two bytes.
  store::FilePosition at{7,
                         std::string("he\0ad", 5),
                         "/mnt/svm1/audit_last.xml",
                         {},
                         {},
                         store::XmlPlace{prologue, 500, std::string("ta\0il", 5)}};
  store::store_batch(conn, rows_named({"b"}), "svm1", "audit_last.xml", at);
  auto positions = store::read_positions(conn, "svm1", "audit_last.xml");
  ASSERT_EQ(positions.size(), 1u);
  ASSERT_NE(positions[0].xml(), nullptr);
  EXPECT_EQ(positions[0].head, at.head);
  EXPECT_EQ(positions[0].xml()->prologue, prologue);
  EXPECT_EQ(positions[0].xml()->offset, 500u);
  EXPECT_EQ(positions[0].xml()->tail, at.xml()->tail);
  // An absent size or time comes back as absent and not as zero, so an unfinished read can be told
  // from a file of size 0.
  EXPECT_EQ(positions[0].size, std::nullopt);
  EXPECT_EQ(positions[0].mtime_ns, std::nullopt);
  EXPECT_EQ(log_.messages(Level::error), std::vector<std::string>{});
}

// Two connections are needed because the lock belongs to a session: what is tested is that another
// session is kept off.
TEST_F(StoreTest, AnEntryLockKeepsOtherSessionsOffUntilReleasedOrEnded) {
  store::PgConnection mine = connect();
  store::PgConnection other = connect();
  // Tries the lock from the other session and gives it back if it got it. Without the release the
  // lock's destructor would close that connection, and later calls could not use it.
  auto other_takes = [&] {
    store::EntryLock lock(other, "svm1", "audit_last.xml");
    bool held = lock.held();
    if (held) lock.release();
    return held;
  };
  {
    store::EntryLock lock(mine, "svm1", "audit_last.xml");
    ASSERT_TRUE(lock.held());
    EXPECT_FALSE(other_takes());
    // Another entry of the same SVM, and the same log of another SVM, are other locks.
    for (auto [svm, log] : {std::pair{"svm1", "audit_other.xml"}, {"svm2", "audit_last.xml"}}) {
      store::EntryLock another(other, svm, log);
      EXPECT_TRUE(another.held()) << svm << " " << log;
      // Released for the same reason: the other session is needed again after this loop.
      if (another.held()) another.release();
    }
    lock.release();
    EXPECT_TRUE(other_takes());
    // Released, its end leaves the connection open.
  }
  EXPECT_NO_THROW(mine.exec("SELECT 1"));
  {
    // Ended while held, as on an error's way up: the session ends, and the lock with it.
    store::EntryLock lock(mine, "svm1", "audit_last.xml");
    ASSERT_TRUE(lock.held());
  }
  // Closing the connection is how the lock is given up when it was not released: anything left
  // unfinished in the session goes with it, and another session can take over the entry.
  EXPECT_THROW(mine.exec("SELECT 1"), store::DbError);
  // The server ends the session a moment after the client has gone.
  EXPECT_TRUE(eventually(other_takes, 10s));
}
