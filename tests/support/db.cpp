#include "support/db.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "common/process.h"
#include "support/build_paths.h"
#include "support/support.h"

namespace testing_support {
namespace {

using Conn = std::unique_ptr<PGconn, void (*)(PGconn*)>;

// A connection from the PG* environment to `dbname`, in autocommit.
Conn open(const std::string& dbname) {
  const char* keywords[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {dbname.c_str(), "UTF8", nullptr};
  Conn conn(PQconnectdbParams(keywords, values, 0), PQfinish);
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("test database server not reachable (run under pg_virtualenv): " +
                             std::string(conn ? PQerrorMessage(conn.get()) : "out of memory"));
  }
  return conn;
}

std::vector<TestDatabase::Row> run(PGconn* conn, const std::string& sql) {
  std::vector<TestDatabase::Row> rows;
  if (PQsendQuery(conn, sql.c_str()) == 0) {
    throw std::runtime_error(std::string("query failed: ") + PQerrorMessage(conn));
  }
  std::string error;
  while (PGresult* r = PQgetResult(conn)) {
    auto status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK) {
      rows.clear();  // the last statement's rows
      for (int i = 0; i < PQntuples(r); ++i) {
        TestDatabase::Row row;
        for (int k = 0; k < PQnfields(r); ++k) {
          if (PQgetisnull(r, i, k)) {
            row.emplace_back(std::nullopt);
          } else {
            row.emplace_back(std::string(PQgetvalue(r, i, k), PQgetlength(r, i, k)));
          }
        }
        rows.push_back(std::move(row));
      }
    } else if (status != PGRES_COMMAND_OK && error.empty()) {
      error = PQresultErrorMessage(r);
    }
    PQclear(r);
  }
  if (!error.empty()) throw std::runtime_error("query failed: " + error + "in: " + sql);
  return rows;
}

std::string unique_name() {
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return "svmac_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(stamp % 1000000000);
}

// A database loaded with `schema_sql`, made once per server and day (the partitioned layout's
// partitions depend on the day) by whichever test process needs it first, to be cloned: the
// partitioned layout takes a second and more to load, a clone a fraction of that. It is made
// under a name of its own and renamed when complete, so that no test clones a half-made one.
std::string template_database(const std::string& schema_sql) {
  std::time_t now = std::time(nullptr);
  std::tm day{};
  ::gmtime_r(&now, &day);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d", &day);
  const std::string name =
      "svmac_template_" + std::to_string(std::hash<std::string>{}(schema_sql)) + "_" + stamp;
  Conn server = open("postgres");
  // Held by this session until it ends: one process makes a template, the others wait for it.
  run(server.get(), "SELECT pg_advisory_lock(hashtext('svmac test templates'))");
  if (run(server.get(), "SELECT 1 FROM pg_database WHERE datname = '" + name + "'").empty()) {
    const std::string making = unique_name();
    run(server.get(), "CREATE DATABASE " + making);
    try {
      run(open(making).get(), schema_sql);
      run(server.get(), "ALTER DATABASE " + making + " RENAME TO " + name);
    } catch (const std::exception&) {
      run(server.get(), "DROP DATABASE IF EXISTS " + making + " WITH (FORCE)");
      throw;
    }
  }
  return name;
}

}  // namespace

TestDatabase::TestDatabase() : TestDatabase(layout_schema()) {}

TestDatabase::TestDatabase(const std::string& schema_sql) : name_(unique_name()) {
  // The layouts most tests use are cloned; any other schema is loaded as it is.
  const bool cloned = schema_sql == layout_schema() || schema_sql == shipped_schema();
  run(open("postgres").get(),
      "CREATE DATABASE " + name_ + (cloned ? " TEMPLATE " + template_database(schema_sql) : ""));
  try {
    Conn conn = open(name_);
    conn_.reset(conn.release());
    if (!cloned) run(conn_.get(), schema_sql);
  } catch (const std::exception&) {
    conn_.reset();
    run(open("postgres").get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    throw;
  }
}

TestDatabase::~TestDatabase() {
  conn_.reset();
  try {
    run(open("postgres").get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // A database left behind lives only as long as the throwaway cluster.
  }
}

std::vector<TestDatabase::Row> TestDatabase::query(const std::string& sql) {
  return run(conn_.get(), sql);
}

config::Json TestDatabase::config_json() const {
  PGconn* c = conn_.get();
  config::Json db = config::Json::object();
  db["host"] = PQhost(c);
  db["database"] = name_;
  db["user"] = PQuser(c);
  db["port"] = PQport(c);
  if (const char* password = PQpass(c); password != nullptr && *password != '\0') {
    db["password"] = password;
  }
  return db;
}

void TestDatabase::run_script(const std::string& script,
                              const std::vector<std::string>& variables) {
  std::vector<std::string> argv = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", name_};
  for (const auto& v : variables) {
    argv.push_back("-v");
    argv.push_back(v);
  }
  argv.push_back("-f");
  argv.push_back(std::string(testing_support::source_dir()) + "/sql/" + script);
  process::Result r = process::run(argv, process::Output::capture);
  if (r.exit_status != 0) {
    throw std::runtime_error("psql -f " + script + " failed: " + r.err + r.out);
  }
}

void TestDatabase::run_on_server(const std::string& sql) { run(open("postgres").get(), sql); }

constexpr const char* ROLE_PASSWORD = "svmac-test-role";

TestRole::TestRole(TestDatabase& db, const std::string& grants, const std::string& suffix)
    : db_(db), name_("role_" + db.name() + suffix) {
  db_.query("CREATE ROLE " + name_ + " LOGIN PASSWORD '" + ROLE_PASSWORD + "'");
  std::string sql = grants;
  for (auto at = sql.find("{role}"); at != std::string::npos; at = sql.find("{role}")) {
    sql.replace(at, 6, name_);
  }
  if (!sql.empty()) db_.query(sql);
}

TestRole::~TestRole() {
  try {
    db_.query("DROP OWNED BY " + name_);
    run(open("postgres").get(), "DROP ROLE IF EXISTS " + name_);
  } catch (const std::exception&) {
    // A role left behind lives only as long as the throwaway cluster.
  }
}

config::Json TestRole::config_json() const {
  config::Json db = db_.config_json();
  db["user"] = name_;
  db["password"] = ROLE_PASSWORD;
  return db;
}

std::string TestDatabase::shipped_schema() {
  return read_file(std::string(testing_support::source_dir()) + "/sql/schema.sql");
}

std::string TestDatabase::partitioned_schema(const std::string& settings) {
  const std::string dir = std::string(testing_support::source_dir()) + "/sql/";
  std::string sql = read_file(dir + "partitioned.sql");
  // psql's inclusions, which the server does not know: the included files in their place.
  const std::string include = "\\ir ";
  for (auto at = sql.find(include); at != std::string::npos; at = sql.find(include, at)) {
    auto end = sql.find('\n', at);
    std::string name = sql.substr(at + include.size(), end - at - include.size());
    std::string text = read_file(dir + name);
    sql.replace(at, end - at, text);
    at += text.size();
  }
  return settings + "\n" + sql;
}

std::string TestDatabase::layout_schema() {
  const char* layout = std::getenv("SVMAC_TEST_LAYOUT");
  if (layout == nullptr || std::string_view(layout) != "partitioned") return shipped_schema();
  return partitioned_schema(
      "SET svm_audit.partition_interval = 'yearly'; SET svm_audit.retention = 'none';"
      " SET svm_audit.first_partition = '1990-01-01';");
}

}  // namespace testing_support
