// Several collectors with the same configuration and database divide the entries among
// themselves, with PostgreSQL as their only meeting place. Each collector is a member while
// one long-lived connection of its own holds a session advisory lock on its member id. The
// live members are those locks, as pg_locks shows them.
//
// Every member computes the same division from the same members and entries, so each entry
// is read by one of them. When a member's session ends, its entries go to the others at
// their next cycle. A kill closes the session at once. A vanished host's session ends within
// the connection's keepalive bounds. The entry lock of the ingest still keeps two readers
// apart while their views differ.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "store/pg.h"

namespace fleet {

using MemberId = std::uint32_t;

// The key of an entry in the division: its SVM and log, as configured.
std::string entry_key(const std::string& svm, const std::string& log);

// The keys of the entries of the "svms" array `svms`. Every object whose "auditlog_svm" and
// "auditlog_log" are text counts, valid or not. So every collector of one configuration
// counts the same entries, without logging anything.
std::vector<std::string> entry_keys(const config::Json& svms);

// Who reads which entry: for each of `entries`, the index in `members` of the member that
// reads it. Each member reads E/N entries, rounded down or up (E entries, N members). Each
// entry goes to the member that its highest-random-weight hash prefers, as far as the shares
// allow. So a member joining or leaving moves few entries. The same entries and members give
// the same division in any order and in any process. Empty for no members.
std::vector<std::size_t> divide(const std::vector<std::string>& entries,
                                const std::vector<MemberId>& members);

// A digest of the list of entries `entries` (entry_key's) in any order: 16 hex digits, the
// same in every process and build.
std::string list_digest(std::vector<std::string> entries);

// What a collector sees of the fleet at one moment.
struct View {
  std::vector<MemberId> members;  // the live members, sorted
  std::optional<MemberId> self;   // this process's id, when it is one of them
  // The list digest each member divides, as it published it (members that have published
  // none yet are left out).
  std::map<MemberId, std::string> lists;
  // The entries (by unmounted_key) each member has given up because it could not mount them.
  std::map<MemberId, std::set<std::uint32_t>> unmounted;
};

// How many processing runs in a row a collector fails to find an entry's share mounted before
// it hands the entry to another member.
constexpr int HANDOVER_RUNS = 3;

// The key by which a member publishes an entry it cannot mount: 32 bits of its entry_key's
// hash, the same in every process and build.
std::uint32_t unmounted_key(const std::string& entry);

// Who reads each entry: `divide`, except that an entry whose reader has given it up
// (`unmounted`) goes to the member its hash prefers most among those that have not; to its
// reader still when every member has given it up.
std::vector<std::size_t> readers(const std::vector<std::string>& entries,
                                 const std::vector<MemberId>& members,
                                 const std::map<MemberId, std::set<std::uint32_t>>& unmounted);

// This process's membership: the connection that holds its lock, kept from one cycle to the
// next.
class Membership {
 public:
  // The live members as `conn` sees them. This process's lock may not be among them: on the
  // first call, or when its session ended. Then it joins again first. It opens a new
  // connection from `params` (store::connect) and takes the lock on its id. When another
  // session holds that id, it takes a new random one. A failure to join is logged once at
  // WARNING until it joins again, and leaves the process out of the view. Throws
  // store::DbError when `conn` cannot read the members.
  View refresh(store::PgConnection& conn, const config::Json& params);

  // The keys of `entries` (entry_key's) that this collector reads now: refresh's view,
  // divided. All of them while it is the only member or no member can be seen; none while it
  // cannot join others. Logs one INFO line when its share changes ("Fleet: ..."), and none
  // while it is alone and reads everything. Throws as refresh.
  //
  // It publishes the digest of `entries` on its membership session (as the session's
  // application_name, which every role may read in pg_stat_activity). A member that divides
  // another list is a WARNING at every call: the divisions differ, so an entry may be read by
  // two collectors (the entry lock keeps them apart) or by none.
  //
  // An entry this collector gives up (note_mounted) goes to another member (`readers`).
  std::set<std::string> share(store::PgConnection& conn, const config::Json& params,
                              const std::vector<std::string>& entries);

  // Whether the share of the entry `entry` (entry_key) was found mounted in this processing
  // run. After HANDOVER_RUNS runs in a row without it, a member gives the entry up: it says so
  // on its membership session (a shared advisory lock on unmounted_key, which pg_locks shows
  // to every role), so that the others hand it to another member, and logs a WARNING once. A
  // run that finds it mounted takes it back. Nothing is published while this process is no
  // member.
  void note_mounted(const std::string& entry, bool mounted);

 private:
  // A share: collectors seen, entries read, entries in all.
  struct Share {
    std::size_t collectors = 1;
    std::size_t mine = 0;
    std::size_t entries = 0;
    bool operator==(const Share&) const = default;
  };
  bool join(const config::Json& params);
  void note(const Share& now);
  void publish(const std::string& digest);

  std::optional<store::PgConnection> conn_;
  MemberId id_ = 0;
  int backend_pid_ = 0;
  bool warned_ = false;
  std::optional<Share> last_share_;
  std::string published_;                      // the digest the membership session shows
  std::map<std::string, int> unmounted_runs_;  // entry -> runs in a row it was not mounted
  std::set<std::string> given_up_;             // entries the membership session shows given up
};

// The process's one membership.
Membership& membership();

}  // namespace fleet
