// Proving the trail: recomputes each SVM's hash chain (audit_chain) from the rows of
// audit_events and says where it breaks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "store/pg.h"
#include "verify/sign.h"

namespace verify {

struct Options {
  std::optional<std::string> svm;           // one SVM; every SVM with a chain otherwise
  std::optional<std::string> since;         // a time the server reads: batches with rows from it on
  std::optional<std::string> stored_since;  // the same: batches stored from it on
  // The signed checkpoints are checked with this key: each must hold and name a link as it is.
  std::optional<PublicKey> public_key;
};

// What the check of one SVM found.
struct SvmResult {
  std::string svm;
  std::uint64_t links = 0;      // batches checked
  std::uint64_t rows = 0;       // rows checked
  std::uint64_t cut_links = 0;  // batches that the retention cut (some rows dropped)
  std::uint64_t breaks = 0;
  std::uint64_t checkpoints = 0;  // signed checkpoints checked (with a public key)
  std::uint64_t unsigned_links =
      0;  // links after the newest signed checkpoint        // problems found
  std::vector<std::string> where;  // the first few, in order: the first is where it breaks
  bool intact() const { return breaks == 0; }
};

// Checks the chains of `options` on `conn` (its own transaction, rolled back at the end). A
// problem is one of:
// - a changed row: its values no longer give its key, or the batch's hash differs;
// - a missing row: an id of a batch that no row has;
// - an added row: a row of the SVM that no batch stored;
// - a link of the chain removed or rewritten;
// - with a public key: no signed checkpoint, a signature that does not hold, or a checkpoint
//   whose link's hash is not the one signed (the chain was recomputed).
// A batch whose rows older than the oldest partition are gone, and nothing else, was cut by the
// retention: counted, not a problem. Throws DbError (a --since the server cannot read too).
std::vector<SvmResult> verify_chains(store::PgConnection& conn, const Options& options);

// One line per SVM: "svm: intact, ..." or "svm: BROKEN ...: where".
std::string describe(const SvmResult& result);

// The service's own check of what it stored recently, from config.json's "trail_check":
//   {"interval": SECONDS, "window": SECONDS}
// every `interval` (default 3600; 0 turns the check off), the batches stored in the last
// `window` (default 90000: a day and an hour), and the rows added since the first of them. A member
// that is not a whole number of seconds (interval 0 to 604800, window 3600 to 31622400) throws
// std::runtime_error naming it.
struct Schedule {
  std::chrono::seconds interval{3600};
  std::chrono::seconds window{90000};
};
Schedule schedule_of(const config::Json& top);

// One check as the service runs it, reading config.json afresh. A broken trail is an ERROR per
// SVM: "[{svm}] The stored trail is broken: {n} problems, the first: {where}". Each SVM's
// problems go to the metric svm_audit_trail_breaks. A database failure is an ERROR ("Trail
// check failed: {e}") counted with the database errors; the interrupt goes up.
void scheduled_check();

// Runs `svm-audit-collector verify` with its arguments (argv[0] is "verify"). Exit status:
// 0 every chain intact, 1 a chain broken or the check could not be made, 2 bad arguments.
int main(int argc, char** argv);

// The service's signing of the chain's heads, from config.json's "trail_signing":
//   {"key_file": PATH, "interval": SECONDS}
// (interval default 3600, from 1 to 604800). Nullopt when there is no such member. Throws
// std::runtime_error naming a member that is wrong.
struct Signing {
  std::string key_file;
  std::chrono::seconds interval{3600};
};
std::optional<Signing> signing_of(const config::Json& top);

// One signing as the service runs it, reading config.json and the key afresh: INFO "Signed
// the trail's head of {n} SVMs" when it signed any. An unreadable key or a database failure
// is an ERROR ("Trail signing failed: {e}"); the interrupt goes up.
void scheduled_signing();

// The text of `svm-audit-collector verify --help`.
extern const char* const USAGE;

}  // namespace verify
