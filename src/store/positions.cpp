// Where each entry stands in its files: audit_read_positions.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "store/detail.h"

namespace store {

namespace detail {

// The conflict target is the entry, inode and head together, so saving the same file again, even
// under a new name, overwrites its row instead of adding one.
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

// The column order is a contract with position_at, which reads by index. Sorting by save time puts
// the most recently saved position last.
const std::string READ_POSITIONS =
    "SELECT file_inode, head, prologue, byte_offset, tail, file_size, file_name, record_number,"
    " file_mtime_ns"
    " FROM audit_read_positions WHERE auditlog_svm = $1 AND auditlog_log = $2"
    " ORDER BY updated_at";
// Every entry's, in one query; the last column is when the position was saved, in
// microseconds.
const std::string READ_ALL_POSITIONS =
    "SELECT file_inode, head, prologue, byte_offset, tail, file_size, file_name, record_number,"
    " file_mtime_ns, auditlog_svm, auditlog_log,"
    " (extract(epoch FROM updated_at) * 1000000)::bigint"
    " FROM audit_read_positions ORDER BY auditlog_svm, auditlog_log, updated_at";
const std::string FORGET_POSITION =
    "DELETE FROM audit_read_positions WHERE auditlog_svm = $1 AND auditlog_log = $2"
    " AND file_inode = $3 AND head = $4";

// Row `i` of a result whose first nine columns are those of READ_POSITIONS.
FilePosition position_at(const PGresult* r, int i) {
  // PQgetvalue gives an empty string for NULL and std::stoull throws on empty text, so nullable
  // numbers are tested with PQgetisnull before they are parsed.
  auto text = [&](int c) { return std::string(PQgetvalue(r, i, c)); };
  FilePosition p;
  // The inode is read as a signed number and cast back to the same 64 bits: -1 becomes 2^64-1.
  p.inode = static_cast<std::uint64_t>(std::stoll(text(0)));
  p.head = from_hex(text(1));
  if (!PQgetisnull(r, i, 5)) p.size = std::stoull(text(5));
  p.name = text(6);
  if (!PQgetisnull(r, i, 8)) p.mtime_ns = std::stoll(text(8));
  // A record number says the file is EVTX; byte_offset is then the chunk's offset.
  if (PQgetisnull(r, i, 7)) {
    p.place = XmlPlace{from_hex(text(2)), std::stoull(text(3)), from_hex(text(4))};
  } else {
    p.place = EvtxPlace{static_cast<std::uint64_t>(std::stoll(text(7))), std::stoull(text(3))};
  }
  return p;
}

}  // namespace

std::vector<FilePosition> read_positions(PgConnection& conn, std::string_view auditlog_svm,
                                         std::string_view auditlog_log) {
  std::string svm(auditlog_svm), log(auditlog_log);
  // libpq takes NUL-terminated text, which a string_view does not promise, hence the two copies.
  PgResult r = conn.exec(READ_POSITIONS, {svm.c_str(), log.c_str()});
  std::vector<FilePosition> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(position_at(r.get(), i));
  conn.commit();  // a read-only transaction: nothing to keep
  return out;
}

// The pointer leads into `entries`, so it holds only while that map keeps the element; nullptr
// means the entry has no saved position.
const std::vector<FilePosition>* RunPositions::of(const std::string& svm,
                                                  const std::string& log) const {
  auto it = entries.find({svm, log});
  return it == entries.end() ? nullptr : &it->second;
}

std::string RunPositions::stamp(const std::string& svm) const {
  auto it = stamps.find(svm);
  return it == stamps.end() ? std::string() : it->second;
}

// One pass over the sorted rows fills both maps. Within each entry the positions keep the query's
// order, oldest save first.
RunPositions read_all_positions(PgConnection& conn) {
  PgResult r = conn.exec(READ_ALL_POSITIONS);
  RunPositions out;
  std::map<std::string, std::pair<std::size_t, long long>> seen;  // count, last saved
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::string svm = PQgetvalue(r.get(), i, 9);
    out.entries[{svm, PQgetvalue(r.get(), i, 10)}].push_back(position_at(r.get(), i));
    auto& [count, last] = seen[svm];
    ++count;
    // Rows are sorted by log before time, so an SVM's last row need not be its newest. With one
    // log saved at 500 and the next at 300, the maximum stays 500.
    last = std::max(last, std::stoll(PQgetvalue(r.get(), i, 11)));
  }
  // The count makes a deletion visible when the newest time stays: dropping the older of two rows
  // turns "2@500" into "1@500".
  for (const auto& [svm, s] : seen) out.stamps[svm] = fmt::format("{}@{}", s.first, s.second);
  conn.commit();
  return out;
}

void forget_position(PgConnection& conn, std::string_view auditlog_svm,
                     std::string_view auditlog_log, const FilePosition& position) {
  // `p` owns the strings that key_params() points to, so it must outlive the exec call.
  PositionParams p(auditlog_svm, auditlog_log, position);
  conn.exec(FORGET_POSITION, p.key_params());
  conn.commit();
}

}  // namespace store
