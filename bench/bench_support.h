// What the benchmark programs share: their own flags, the database that their script started,
// and a working directory with the config.json that the service reads.
#pragma once

#include <libpq-fe.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/config.h"

namespace bench {

// The value of the flag --NAME=VALUE, taken out of argv so that Google Benchmark does not
// refuse it; empty when it is not given.
inline std::string take_flag(int& argc, char** argv, const std::string& name) {
  std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      std::string value = argv[i] + prefix.size();
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return value;
    }
  }
  return "";
}

inline std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The database that the script started (pg_virtualenv exports PGHOST, PGPORT, PGDATABASE,
// PGUSER and PGPASSWORD), as the "database" member of config.json.
inline config::Json database_from_env() {
  config::Json db = {{"host", env("PGHOST", "127.0.0.1")},
                     {"port", env("PGPORT", "5432")},
                     {"database", env("PGDATABASE", "ntap_logs")},
                     {"user", env("PGUSER", "postgres")}};
  if (const char* pw = std::getenv("PGPASSWORD")) db["password"] = pw;
  return db;
}

// The rows of audit_events in that database. Exits when it cannot be asked.
inline long stored_rows() {
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(""), PQfinish);
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(
      PQexec(conn.get(), "SELECT count(*) FROM audit_events"), PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(conn.get()));
    std::exit(1);
  }
  return std::stol(PQgetvalue(r.get(), 0, 0));
}

// A new temporary directory named after `name`, holding `config` as config.json, made the
// working directory (the service reads config.json there). Exits when it cannot be made.
inline std::string enter_work_dir(const std::string& name, const config::Json& config) {
  std::string dir = std::filesystem::temp_directory_path() / ("svmac-" + name + "-XXXXXX");
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  std::filesystem::current_path(dir);
  std::ofstream(dir + "/config.json") << config.dump();
  return dir;
}

}  // namespace bench
