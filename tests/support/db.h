// A throwaway PostgreSQL database for one test, made on the server that the PG* environment
// variables name (pg_virtualenv sets them), loaded with a schema and dropped at the end.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace testing_support {

// The table with its 41 event columns only: what a table made without sql/schema.sql, or
// before auditlog_svm existed, looks like.
inline constexpr const char* PLAIN_SCHEMA = R"(
CREATE TABLE audit_events (
  event_id text, event_name text, version text, source text, level text, opcode text,
  keywords text, result text, time_created timestamptz NOT NULL, correlation text,
  channel text, computer text, computer_uuid text, security text, subject_ip text,
  subject_user_sid text, subject_domain_name text, subject_user_name text, subject_port text,
  object_server text, object_type text, handle_id text, object_name text, access_list text,
  access_mask text, desired_access text, attributes text, information_set text,
  information_requested text, old_sd text, new_sd text, ip_address text, ip_port text,
  target_user_sid text, target_username text, target_domain_name text,
  authentication_package_name text, logon_type text, status text, failure_reason text,
  failure_reason_string text);
)";

class TestDatabase {
 public:
  using Row = std::vector<std::optional<std::string>>;  // nullopt is NULL

  // Creates a database with a name of its own (tests run in parallel processes) and loads
  // layout_schema() into it, or `schema_sql` when given. Throws std::runtime_error when the
  // server cannot be reached: a missing server fails the test, it never skips it.
  TestDatabase();
  explicit TestDatabase(const std::string& schema_sql);
  // Drops the database, ending any connection still open to it.
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }

  // Runs `sql` (one or more statements, autocommit) on the fixture's own connection and
  // returns the rows of the last one as text. Throws std::runtime_error with the server's
  // message when it fails.
  std::vector<Row> query(const std::string& sql);

  // The "database" object of config.json pointing at this database: host, port, user,
  // database and, when libpq found one, password.
  config::Json config_json() const;

  // The text of the shipped sql/schema.sql.
  static std::string shipped_schema();

  // The shipped sql/partitioned.sql as one script (the files it includes in their place),
  // after `settings` (statements that SET its svm_audit.* settings).
  static std::string partitioned_schema(const std::string& settings);

  // What the default constructor loads: sql/schema.sql, or, when the environment variable
  // SVMAC_TEST_LAYOUT is "partitioned", sql/partitioned.sql with yearly partitions from 1990
  // on and no retention, so that every test's events find their partition.
  static std::string layout_schema();

  // Runs the shipped script sql/`script` on this database with psql, as the server's user
  // (the PG* environment), each of `variables` ("role=NAME") given with -v, and
  // ON_ERROR_STOP. Throws std::runtime_error with psql's messages when it fails.
  void run_script(const std::string& script, const std::vector<std::string>& variables);

  // Runs `sql` on the server's postgres database (for cluster-wide objects such as roles).
  static void run_on_server(const std::string& sql);

 private:
  struct Close {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
  };

  std::string name_;
  std::unique_ptr<PGconn, Close> conn_;
};

// A login role of its own for one test, with the privileges `grants` gives it on `db` (for
// example "GRANT SELECT ON audit_events TO {role}"; {role} stands for its name). `suffix`
// tells apart several roles of one test. Dropped at the end of the scope, which must close
// before the database's.
class TestRole {
 public:
  TestRole(TestDatabase& db, const std::string& grants, const std::string& suffix = "");
  ~TestRole();
  TestRole(const TestRole&) = delete;
  TestRole& operator=(const TestRole&) = delete;

  const std::string& name() const { return name_; }
  // The database's "database" object of config.json, logging in as this role.
  config::Json config_json() const;

 private:
  TestDatabase& db_;
  std::string name_;
};

}  // namespace testing_support
