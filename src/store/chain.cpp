// The links of the trail's hash chain: see chain.h and audit_chain in sql/schema.sql.
#include "store/chain.h"

#include <stdexcept>

namespace store::detail {

namespace {

// The lock of the SVM's chain (a class of its own beside the entry locks), then the id floor:
// every row inserted after nextval() has a greater id.
const std::string CHAIN_BEGIN =
    "WITH l AS MATERIALIZED (SELECT pg_advisory_xact_lock(hashtext('svm-audit-collector chain'),"
    " hashtext($1)))"
    " SELECT nextval(pg_get_serial_sequence('audit_events', 'id')) FROM l";

// The link of the rows stored since the floor ($3) in the window of times ($4, $5). The unique
// index on (auditlog_svm, time_created, event_key) finds them. No row, no link.
const std::string CHAIN_APPEND =
    "INSERT INTO audit_chain (auditlog_svm, seq, auditlog_log, after_id, last_id, first_time,"
    " last_time, row_count, ids, prev_hash, hash)"
    " SELECT $1, coalesce(p.seq, 0) + 1, $2, $3, max(r.id), min(r.time_created),"
    " max(r.time_created), count(*), range_agg(int8range(r.id, r.id + 1)), p.hash,"
    " sha256(coalesce(p.hash, ''::bytea) || string_agg(int8send(r.id)"
    " || timestamptz_send(r.time_created) || r.event_key, ''::bytea ORDER BY r.id))"
    " FROM audit_events r"
    " LEFT JOIN LATERAL (SELECT seq, hash FROM audit_chain WHERE auditlog_svm = $1"
    " ORDER BY seq DESC LIMIT 1) p ON true"
    " WHERE r.auditlog_svm = $1 AND r.id > $3 AND r.time_created BETWEEN $4 AND $5"
    " GROUP BY p.seq, p.hash";

}  // namespace

void ChainLink::note(const std::vector<events::EventRow>& rows) {
  for (const auto& row : rows) {
    const auto* t = std::get_if<events::Timestamp>(events::find(row, "time_created"));
    if (t == nullptr) continue;
    if (!first_ || *t < *first_) first_ = *t;
    if (!last_ || *t > *last_) last_ = *t;
  }
}

void ChainLink::begin(PgConnection& conn) {
  PgResult r = conn.exec(CHAIN_BEGIN, {svm_.c_str()});
  after_id_ = PQgetvalue(r.get(), 0, 0);
}

Params ChainLink::params() const {
  if (!after_id_) throw std::logic_error("a chain link appended before its lock was taken");
  return {svm_.c_str(), log_.c_str(), after_id_->c_str(), first_text_.c_str(), last_text_.c_str()};
}

void ChainLink::append(Pipeline& pipeline, std::size_t tag) {
  if (!first_) return;
  first_text_ = events::format_timestamp(*first_);
  last_text_ = events::format_timestamp(*last_);
  pipeline.exec_prepared(CHAIN_APPEND, params(), tag);
}

void ChainLink::append(PgConnection& conn) {
  if (!first_) return;
  first_text_ = events::format_timestamp(*first_);
  last_text_ = events::format_timestamp(*last_);
  conn.exec(CHAIN_APPEND, params());
}

void ChainLink::clear() {
  after_id_.reset();
  first_.reset();
  last_.reset();
}

}  // namespace store::detail
