// The per-entry lock that keeps instances sharing a database off each other's entries.
#include <fmt/format.h>

#include <cstring>
#include <string>

#include "store/store.h"

namespace store {

namespace {

// Session-level, so that it spans the several transactions of one entry's ingest.
const std::string TRY_LOCK_ENTRY =
    "SELECT pg_try_advisory_lock(hashtext('svm-audit-collector'), hashtext($1))";
// How long the session that holds an entry's lock has been connected (pg_locks shows the two
// keys of an advisory lock as classid and objid, as unsigned numbers). NULL when it cannot
// be seen: no such session any more, or one of a role whose sessions this one may not see.
const std::string ENTRY_LOCK_HOLDER_AGE =
    "SELECT floor(extract(epoch FROM now() - a.backend_start))::bigint"
    " FROM pg_catalog.pg_locks l JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid"
    " WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2"
    " AND l.database = (SELECT oid FROM pg_catalog.pg_database"
    "  WHERE datname = pg_catalog.current_database())"
    " AND l.classid = hashtext('svm-audit-collector')::oid AND l.objid = hashtext($1)::oid"
    " AND a.backend_start IS NOT NULL";
const std::string UNLOCK_ENTRY =
    "SELECT pg_advisory_unlock(hashtext('svm-audit-collector'), hashtext($1))";

std::string entry_lock_key(std::string_view svm, std::string_view log) {
  return fmt::format("{}\n{}", svm, log);
}

}  // namespace

EntryLock::EntryLock(PgConnection& conn, std::string_view auditlog_svm,
                     std::string_view auditlog_log)
    : conn_(conn), key_(entry_lock_key(auditlog_svm, auditlog_log)) {
  PgResult r = conn_.exec(TRY_LOCK_ENTRY, {key_.c_str()});
  held_ = std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
  conn_.commit();  // the lock is the session's: it outlives the transaction
}

EntryLock::~EntryLock() {
  if (held_) conn_.close();
}

void EntryLock::release() {
  conn_.exec(UNLOCK_ENTRY, {key_.c_str()});
  conn_.commit();
  held_ = false;
}

std::optional<std::chrono::seconds> entry_lock_holder_age(PgConnection& conn,
                                                          std::string_view auditlog_svm,
                                                          std::string_view auditlog_log) {
  std::string key = entry_lock_key(auditlog_svm, auditlog_log);
  PgResult r = conn.exec(ENTRY_LOCK_HOLDER_AGE, {key.c_str()});
  std::optional<std::chrono::seconds> age;
  if (PQntuples(r.get()) == 1) age = std::chrono::seconds(std::stoll(PQgetvalue(r.get(), 0, 0)));
  conn.commit();
  return age;
}

}  // namespace store
