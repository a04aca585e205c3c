#include "fleet/fleet.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/log.h"
#include "store/store.h"

namespace fleet {
namespace {

// The members' locks: the first key names them, the second is the member id. pg_locks shows
// the two keys as classid and objid, as unsigned numbers. Every role may read it.
const std::string LIVE_MEMBERS =
    "SELECT l.objid::bigint, l.pid, a.application_name FROM pg_catalog.pg_locks l"
    " LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid"
    " WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2"
    " AND l.database = (SELECT oid FROM pg_catalog.pg_database"
    "  WHERE datname = pg_catalog.current_database())"
    " AND l.classid = hashtext('svm-audit-collector member')::oid";
// The entries members have given up: a shared lock per entry and member, the first key naming
// them, the second the entry's unmounted_key.
const std::string GIVEN_UP =
    "SELECT l.objid::bigint, l.pid FROM pg_catalog.pg_locks l"
    " WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2"
    " AND l.database = (SELECT oid FROM pg_catalog.pg_database"
    "  WHERE datname = pg_catalog.current_database())"
    " AND l.classid = hashtext('svm-audit-collector unmounted')::oid";
const std::string GIVE_UP =
    "SELECT pg_try_advisory_lock_shared(hashtext('svm-audit-collector unmounted'), $1::integer)";
const std::string TAKE_BACK =
    "SELECT pg_advisory_unlock_shared(hashtext('svm-audit-collector unmounted'), $1::integer)";
const std::string TRY_JOIN =
    "SELECT pg_try_advisory_lock(hashtext('svm-audit-collector member'), $1::integer)";
// What a member's session shows as its application_name: this prefix, then its list digest.
constexpr std::string_view LIST_PREFIX = "svm-audit-collector entries ";
const std::string PUBLISH_LIST = "SELECT set_config('application_name', $1, false)";
// The membership session is idle between cycles: a server that ends idle sessions would end
// the membership with it.
const std::string NO_IDLE_TIMEOUT = "SELECT set_config('idle_session_timeout', '0', false)";

// SplitMix64's finaliser: every bit of the input moves every bit of the output.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// FNV-1a: the same in every process and build, unlike std::hash.
std::uint64_t hash_text(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// How much `member` wants the entry of hash `entry_hash`.
std::uint64_t weight(std::uint64_t entry_hash, MemberId member) {
  return mix(entry_hash ^ mix(member));
}

MemberId random_id() {
  std::random_device device;
  return static_cast<MemberId>(device());
}

}  // namespace

std::string entry_key(const std::string& svm, const std::string& log) { return svm + '\n' + log; }

std::string list_digest(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  std::uint64_t h = hash_text("");
  for (const std::string& key : entries) h = mix(h ^ hash_text(key));
  return fmt::format("{:016x}", mix(h ^ entries.size()));
}

std::vector<std::string> entry_keys(const config::Json& svms) {
  std::vector<std::string> keys;
  if (!svms.is_array()) return keys;
  for (const config::Json& item : svms) {
    if (!item.is_object()) continue;
    auto svm = item.find("auditlog_svm");
    auto log = item.find("auditlog_log");
    if (svm == item.end() || log == item.end() || !svm->is_string() || !log->is_string()) continue;
    keys.push_back(entry_key(svm->get<std::string>(), log->get<std::string>()));
  }
  return keys;
}

std::vector<std::size_t> divide(const std::vector<std::string>& entries,
                                const std::vector<MemberId>& members) {
  std::vector<std::size_t> owner(entries.size(), members.size());
  if (members.empty()) return {};
  // Shares: the members with the lowest ids read one entry more when the division leaves some.
  std::vector<std::size_t> by_id(members.size());
  std::iota(by_id.begin(), by_id.end(), 0);
  std::sort(by_id.begin(), by_id.end(),
            [&](std::size_t a, std::size_t b) { return members[a] < members[b]; });
  std::vector<std::size_t> room(members.size());
  for (std::size_t k = 0; k < by_id.size(); ++k) {
    room[by_id[k]] = entries.size() / members.size() + (k < entries.size() % members.size());
  }
  // Every pair of entry and member has a weight; the heaviest pairs are served first, each
  // while its entry has no member yet and its member has room. Ties go by the values, never
  // by the order given.
  struct Pair {
    std::uint64_t weight;
    std::size_t entry;
    std::size_t member;
  };
  std::vector<std::uint64_t> entry_hash(entries.size());
  for (std::size_t e = 0; e < entries.size(); ++e) entry_hash[e] = hash_text(entries[e]);
  std::vector<Pair> pairs;
  pairs.reserve(entries.size() * members.size());
  for (std::size_t e = 0; e < entries.size(); ++e) {
    for (std::size_t m = 0; m < members.size(); ++m) {
      pairs.push_back({weight(entry_hash[e], members[m]), e, m});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) {
    return std::tie(b.weight, entries[a.entry], members[a.member]) <
           std::tie(a.weight, entries[b.entry], members[b.member]);
  });
  for (const Pair& p : pairs) {
    if (owner[p.entry] != members.size() || room[p.member] == 0) continue;
    owner[p.entry] = p.member;
    --room[p.member];
  }
  return owner;
}

std::uint32_t unmounted_key(const std::string& entry) {
  return static_cast<std::uint32_t>(hash_text(entry));
}

std::vector<std::size_t> readers(const std::vector<std::string>& entries,
                                 const std::vector<MemberId>& members,
                                 const std::map<MemberId, std::set<std::uint32_t>>& unmounted) {
  std::vector<std::size_t> reader = divide(entries, members);
  auto gave_up = [&](MemberId member, std::uint32_t key) {
    auto it = unmounted.find(member);
    return it != unmounted.end() && it->second.count(key) > 0;
  };
  for (std::size_t e = 0; e < reader.size(); ++e) {
    std::uint32_t key = unmounted_key(entries[e]);
    if (!gave_up(members[reader[e]], key)) continue;
    std::uint64_t h = hash_text(entries[e]);
    std::optional<std::size_t> best;
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (gave_up(members[m], key)) continue;
      if (!best || std::pair(weight(h, members[m]), members[m]) >
                       std::pair(weight(h, members[*best]), members[*best])) {
        best = m;
      }
    }
    if (best) reader[e] = *best;
  }
  return reader;
}

View Membership::refresh(store::PgConnection& conn, const config::Json& params) {
  std::vector<std::pair<MemberId, int>> live;
  std::map<MemberId, std::string> lists;
  std::map<MemberId, std::set<std::uint32_t>> unmounted;
  {
    store::PgResult r = conn.exec(LIVE_MEMBERS);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      auto id = static_cast<MemberId>(std::stoull(PQgetvalue(r.get(), i, 0)));
      live.emplace_back(id, std::stoi(PQgetvalue(r.get(), i, 1)));
      std::string_view name = PQgetvalue(r.get(), i, 2);
      if (name.starts_with(LIST_PREFIX)) lists[id] = name.substr(LIST_PREFIX.size());
    }
    store::PgResult given = conn.exec(GIVEN_UP);
    std::map<int, MemberId> by_pid;
    for (const auto& [id, pid] : live) by_pid[pid] = id;
    for (int i = 0; i < PQntuples(given.get()); ++i) {
      auto member = by_pid.find(std::stoi(PQgetvalue(given.get(), i, 1)));
      if (member == by_pid.end()) continue;
      unmounted[member->second].insert(
          static_cast<std::uint32_t>(std::stoull(PQgetvalue(given.get(), i, 0))));
    }
    conn.commit();  // read only
  }
  // The lock of this process's own session: another session's lock on the same id would be
  // one of its earlier sessions that has not ended yet.
  bool joined =
      conn_ && std::find(live.begin(), live.end(), std::pair(id_, backend_pid_)) != live.end();
  if (!joined && join(params)) {
    live.emplace_back(id_, backend_pid_);
    joined = true;
  }
  View view;
  for (const auto& member : live) view.members.push_back(member.first);
  std::sort(view.members.begin(), view.members.end());
  view.members.erase(std::unique(view.members.begin(), view.members.end()), view.members.end());
  if (joined) view.self = id_;
  view.lists = std::move(lists);
  view.unmounted = std::move(unmounted);
  return view;
}

std::set<std::string> Membership::share(store::PgConnection& conn, const config::Json& params,
                                        const std::vector<std::string>& entries) {
  View view = refresh(conn, params);
  std::set<std::string> mine;
  if (view.members.empty() || (view.self && view.members.size() == 1)) {
    mine.insert(entries.begin(), entries.end());
  } else if (view.self) {
    std::vector<std::size_t> owner = readers(entries, view.members, view.unmounted);
    for (std::size_t i = 0; i < owner.size(); ++i) {
      if (view.members[owner[i]] == *view.self) mine.insert(entries[i]);
    }
  }
  std::size_t count = 0;
  for (const std::string& key : entries) count += mine.count(key);
  note({view.members.size(), count, entries.size()});

  const std::string digest = list_digest(entries);
  if (view.self) publish(digest);
  for (const auto& [member, list] : view.lists) {
    if (view.self && member == *view.self) continue;
    if (list != digest) {
      logging::warning(fmt::format(
          "Fleet: collector {} divides another list of entries ({}) than this one ({}): an "
          "entry may be read by none of them until every collector's config.json lists the "
          "same entries",
          member, logging::escaped(list), digest));
    }
  }
  return mine;
}

void Membership::note_mounted(const std::string& entry, bool mounted) {
  if (mounted) {
    unmounted_runs_.erase(entry);
    if (given_up_.erase(entry) > 0 && conn_) {
      try {
        std::string key = std::to_string(static_cast<std::int32_t>(unmounted_key(entry)));
        conn_->exec(TAKE_BACK, {key.c_str()});
        conn_->commit();
      } catch (const store::DbError&) {
        conn_.reset();  // the session, and what it showed, is gone
      }
    }
    return;
  }
  if (++unmounted_runs_[entry] < HANDOVER_RUNS || given_up_.count(entry) > 0 || !conn_) return;
  try {
    std::string key = std::to_string(static_cast<std::int32_t>(unmounted_key(entry)));
    conn_->exec(GIVE_UP, {key.c_str()});
    conn_->commit();
    given_up_.insert(entry);
  } catch (const store::DbError&) {
    conn_.reset();  // the next refresh joins again; the next run gives the entry up then
    return;
  }
  if (unmounted_runs_[entry] == HANDOVER_RUNS && last_share_ && last_share_->collectors > 1) {
    std::string svm = entry.substr(0, entry.find('\n'));
    logging::warning(
        fmt::format("Fleet: the share of {} has not been mounted for {} runs; its entry is left to "
                    "another collector until it is",
                    logging::escaped(svm), HANDOVER_RUNS));
  }
}

void Membership::publish(const std::string& digest) {
  if (!conn_ || published_ == digest) return;
  try {
    std::string name = std::string(LIST_PREFIX) + digest;
    conn_->exec(PUBLISH_LIST, {name.c_str()});
    conn_->commit();
    published_ = digest;
  } catch (const store::DbError&) {
    // The session is gone: the next refresh finds it so and joins again, then publishes.
    conn_.reset();
  }
}

void Membership::note(const Share& now) {
  // A collector that has been alone all along reads every entry, which is not worth a line.
  auto alone = [](const Share& s) { return s.collectors <= 1 && s.mine == s.entries; };
  bool same = alone(now) ? !last_share_ || alone(*last_share_) : last_share_ == now;
  last_share_ = now;
  if (same) return;
  if (alone(now)) {
    logging::info(fmt::format("Fleet: this collector alone reads all {} entries", now.entries));
  } else {
    logging::info(fmt::format("Fleet: {} collectors share {} entries; this one reads {}",
                              now.collectors, now.entries, now.mine));
  }
}

bool Membership::join(const config::Json& params) {
  conn_.reset();
  published_.clear();
  given_up_.clear();  // what the old session showed ended with it
  try {
    store::PgConnection conn = store::connect(params);
    if (PQserverVersion(conn.get()) >= 140000) {
      conn.exec(NO_IDLE_TIMEOUT);
      conn.commit();
    }
    // The id it had first, so that its share stays where it was. A new one when that one is
    // still held: by its own session that has not ended yet, or by another process.
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (id_ == 0 || attempt > 0) id_ = random_id();
      std::string id = std::to_string(static_cast<std::int32_t>(id_));
      store::PgResult r = conn.exec(TRY_JOIN, {id.c_str()});
      bool locked = std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
      conn.commit();  // the lock is the session's: it outlives the transaction
      if (locked) {
        backend_pid_ = PQbackendPID(conn.get());
        conn_.emplace(std::move(conn));
        warned_ = false;
        return true;
      }
    }
    throw store::DbError("every member id tried is held by another session");
  } catch (const store::DbError& e) {
    if (!std::exchange(warned_, true)) {
      logging::warning(fmt::format(
          "This collector cannot join the collectors that share the database, so it leaves "
          "the entries to them (and reads them all when there are none): {}",
          logging::error_text(e.what())));
    }
    return false;
  }
}

Membership& membership() {
  static Membership one;
  return one;
}

}  // namespace fleet
