// Where each entry stands in its files: audit_read_positions.
#include <string>

#include "store/detail.h"

namespace store {

namespace detail {

const std::string SAVE_POSITION =
    "INSERT INTO audit_read_positions (auditlog_svm, auditlog_log, file_inode, head, prologue,"
    " byte_offset, tail, file_size, file_name, record_number, file_mtime_ns, updated_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, now())"
    " ON CONFLICT (auditlog_svm, auditlog_log, file_inode, head) DO UPDATE SET"
    " prologue = EXCLUDED.prologue, byte_offset = EXCLUDED.byte_offset, tail = EXCLUDED.tail,"
    " file_size = EXCLUDED.file_size, file_name = EXCLUDED.file_name,"
    " record_number = EXCLUDED.record_number, file_mtime_ns = EXCLUDED.file_mtime_ns,"
    " updated_at = now()";

}  // namespace detail

namespace {

using namespace detail;

const std::string READ_POSITIONS =
    "SELECT file_inode, head, prologue, byte_offset, tail, file_size, file_name, record_number,"
    " file_mtime_ns"
    " FROM audit_read_positions WHERE auditlog_svm = $1 AND auditlog_log = $2"
    " ORDER BY updated_at";
const std::string FORGET_POSITION =
    "DELETE FROM audit_read_positions WHERE auditlog_svm = $1 AND auditlog_log = $2"
    " AND file_inode = $3 AND head = $4";

}  // namespace

std::vector<FilePosition> read_positions(PgConnection& conn, std::string_view auditlog_svm,
                                         std::string_view auditlog_log) {
  std::string svm(auditlog_svm), log(auditlog_log);
  PgResult r = conn.exec(READ_POSITIONS, {svm.c_str(), log.c_str()});
  std::vector<FilePosition> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    auto text = [&](int c) { return std::string(PQgetvalue(r.get(), i, c)); };
    FilePosition p;
    p.inode = static_cast<std::uint64_t>(std::stoll(text(0)));
    p.head = from_hex(text(1));
    if (!PQgetisnull(r.get(), i, 5)) p.size = std::stoull(text(5));
    p.name = text(6);
    if (!PQgetisnull(r.get(), i, 8)) p.mtime_ns = std::stoll(text(8));
    // A record number says the file is EVTX; byte_offset is then the chunk's offset.
    if (PQgetisnull(r.get(), i, 7)) {
      p.place = XmlPlace{from_hex(text(2)), std::stoull(text(3)), from_hex(text(4))};
    } else {
      p.place = EvtxPlace{static_cast<std::uint64_t>(std::stoll(text(7))), std::stoull(text(3))};
    }
    out.push_back(std::move(p));
  }
  conn.commit();  // a read-only transaction: nothing to keep
  return out;
}

void forget_position(PgConnection& conn, std::string_view auditlog_svm,
                     std::string_view auditlog_log, const FilePosition& position) {
  PositionParams p(auditlog_svm, auditlog_log, position);
  conn.exec(FORGET_POSITION, p.key_params());
  conn.commit();
}

}  // namespace store
