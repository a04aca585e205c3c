/*
 * Checks the stored audit rows against their hash chain and prints a verdict per SVM. main turns
 * the arguments into Options, and verify_chains runs one SvmCheck per SVM over a single
 * connection. An SvmCheck loads the SVM's whole chain, checks the links against each other and,
 * given a public key, against the signed checkpoints; then it streams the rows of the selected
 * links in id order through a LinkCheck per link, and last looks for rows that no link holds.
 * These steps share links_, covered_ and result_, so their order in run matters. describe turns a
 * result into the printed text.
 */
#include "verify/verify.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/columns.h"
#include "common/event_row.h"
#include "common/log.h"
#include "config/config.h"
#include "store/store.h"
#include "verify/rows.h"

namespace verify {

const char* const USAGE =
    "Usage: svm-audit-collector verify [--svm NAME] [--since TIME] [--public-key FILE]\n"
    "\n"
    "Recomputes the hash chain of each SVM from the rows of audit_events (the database of\n"
    "config.json in the working directory) and says, per SVM, whether the stored trail is\n"
    "intact or where it breaks: the first changed, missing or added row, by time and id.\n"
    "\n"
    "  --svm NAME    check this SVM only\n"
    "  --since TIME  check the batches with events from TIME on (as PostgreSQL reads a\n"
    "                timestamptz: '2025-01-31', '2025-01-31 12:00+00')\n"
    "  --public-key FILE  check the signed checkpoints with this public key (of\n"
    "                svm-audit-collector trail-keys): a chain rewritten with every hash\n"
    "                recomputed then shows too\n"
    "\n"
    "Exit status: 0 intact, 1 broken or the check could not be made, 2 bad arguments.\n";

namespace {

// How many rows one COPY fetches at most (whole batches), so the server sorts no more at once.
constexpr std::uint64_t ROWS_PER_QUERY = 50000;
// How many problems of one SVM are told.
constexpr std::size_t PROBLEMS_TOLD = 5;

const std::string SVMS = "SELECT DISTINCT auditlog_svm FROM audit_chain ORDER BY 1";
// Times as microseconds from 1970 (and as the server's text, to be sent back as they are).
const std::string SINCE = "SELECT (extract(epoch FROM $1::timestamptz) * 1000000)::int8";
// load_links reads these columns by position, 0 to 10, so a change here must be made there too.
// The query returns the whole chain and only marks the links in question in its last column: a
// NULL $2 or $3 becomes -infinity and leaves nothing out. check_links and owner rely on the order
// by seq.
const std::string LINKS =
    "SELECT seq, after_id, last_id, first_time, last_time,"
    " (extract(epoch FROM first_time) * 1000000)::int8,"
    " (extract(epoch FROM last_time) * 1000000)::int8, ids::text, prev_hash, hash,"
    " last_time >= coalesce($2::timestamptz, '-infinity')"
    " AND created_at >= coalesce($3::timestamptz, '-infinity')"
    " FROM audit_chain WHERE auditlog_svm = $1 ORDER BY seq";
// The start of the oldest partition: older rows were dropped with theirs. NULL on a plain table.
const std::string OLDEST_KEPT =
    "SELECT (extract(epoch FROM min(substring(pg_catalog.pg_get_expr(c.relpartbound, c.oid)"
    " FROM 'FROM \\(''([^'']*)''\\)')::timestamptz)) * 1000000)::int8"
    " FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid"
    " WHERE i.inhparent = pg_catalog.to_regclass('audit_events')";
// Read by position and in binary by check_signatures.
const std::string SIGNATURES =
    "SELECT seq, hash, signature FROM audit_chain_signatures WHERE auditlog_svm = $1"
    " ORDER BY seq";
// Must bound the rows by id and time just as FIRST_UNCOVERED does, since check_uncovered uses this
// count to decide whether that query is run.
const std::string COUNT_ROWS =
    "SELECT count(*) FROM audit_events WHERE auditlog_svm = $1 AND id > $2"
    " AND time_created >= coalesce($3::timestamptz, '-infinity')";
// The first row of the SVM after the chain's start that no batch holds.
const std::string FIRST_UNCOVERED =
    "SELECT e.id, e.time_created FROM audit_events e WHERE e.auditlog_svm = $1 AND e.id > $2"
    " AND e.time_created >= coalesce($3::timestamptz, '-infinity')"
    " AND NOT EXISTS (SELECT 1 FROM (SELECT c.after_id, c.first_time, c.last_time"
    "  FROM audit_chain c WHERE c.auditlog_svm = $1 AND c.last_id >= e.id"
    "  ORDER BY c.last_id LIMIT 1) c"
    "  WHERE c.after_id < e.id AND e.time_created BETWEEN c.first_time AND c.last_time)"
    " ORDER BY e.id LIMIT 1";

// Takes the length from libpq, so binary values with zero bytes survive. A NULL comes out as an
// empty string, so a column that may be NULL needs PQgetisnull first.
std::string text(const PGresult* r, int row, int column) {
  return std::string(PQgetvalue(r, row, column), PQgetlength(r, row, column));
}

// Decodes the hex text form of a bytea, two digits per byte after the \x prefix: \x0aff gives the
// two bytes 0x0a and 0xff. The prefix is two characters long, so the whole text must have an even
// length as well.
std::string from_hex(std::string_view hex) {
  if (hex.size() < 2 || hex.substr(0, 2) != "\\x" || hex.size() % 2 != 0) {
    throw std::runtime_error("a hash of audit_chain is no bytea");
  }
  std::string out;
  for (std::size_t i = 2; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string time_text(std::int64_t unix_us) {
  return events::format_timestamp(events::Timestamp(std::chrono::microseconds(unix_us)));
}

// The id ranges of an int8multirange's text, {[1,5),[7,9)}, as [first, end) pairs.
std::vector<std::pair<std::int64_t, std::int64_t>> parse_ranges(std::string_view s) {
  // For {[1,5),[7,9)} the first turn finds the bracket at 1, the comma at 3 and the end at 5,
  // giving (1, 5); the search goes on from 5 and gives (7, 9). An empty multirange, {}, has no
  // bracket and gives no pairs.
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  std::size_t at = 0;
  while ((at = s.find('[', at)) != std::string_view::npos) {
    std::size_t comma = s.find(',', at);
    std::size_t end = s.find(')', comma);
    if (comma == std::string_view::npos || end == std::string_view::npos) break;
    out.emplace_back(std::stoll(std::string(s.substr(at + 1, comma - at - 1))),
                     std::stoll(std::string(s.substr(comma + 1, end - comma - 1))));
    at = end;
  }
  return out;
}

// A SHA-256 digest fed piece by piece. After finish the context takes no more bytes until reset
// starts it again.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  void reset() {
    // The algorithm is looked up once: OpenSSL 3 would look it up at every call otherwise.
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(
        EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
    // Also catches a failed lookup or allocation, since both pointers are null then; the
    // constructor comes through here, so no object exists without a working context.
    if (!sha256 || !ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256.get(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &size);
    return std::string(reinterpret_cast<const char*>(out), size);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// A link of audit_chain.
struct Link {
  // Position in the SVM's chain, counted from 1.
  std::int64_t seq = 0;
  // Exclusive lower bound, while last_id is inclusive: after_id 4 and last_id 8 span the ids 5 to
  // 8. Not every id of that span need belong to the batch; ids tells which do.
  std::int64_t after_id = 0;
  std::int64_t last_id = 0;
  std::string first_time, last_time;  // the server's text
  // The same two times as numbers, for comparing; the text goes back into queries.
  std::int64_t first_us = 0, last_us = 0;
  // Half-open ranges [first, end), in ascending order, which LinkCheck needs to walk them along
  // with the rows.
  std::vector<std::pair<std::int64_t, std::int64_t>> ids;
  // Empty for the first link of a chain, which has none before it.
  std::optional<std::string> prev_hash;
  std::string hash;
  bool selected = false;  // has rows from --since on
};

// One check of one SVM. run moves the result out, so an object serves for a single run.
class SvmCheck {
 public:
  SvmCheck(store::PgConnection& conn, std::string svm, const Options& options,
           std::optional<std::int64_t> since_us, std::optional<std::int64_t> oldest_kept_us)
      : conn_(conn),
        since_(options.since),
        stored_since_(options.stored_since),
        public_key_(options.public_key),
        since_us_(since_us),
        oldest_kept_us_(oldest_kept_us) {
    result_.svm = std::move(svm);
  }

  // The links come first because the later steps read them. check_uncovered comes last because it
  // compares a count with covered_, which check_rows fills. Problems are told in this order too:
  // chain, signatures, rows, then rows without a batch.
  SvmResult run() {
    load_links();
    check_links();
    if (public_key_) check_signatures();
    std::vector<std::size_t> group;
    std::uint64_t rows = 0;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (!links_[i].selected) continue;
      group.push_back(i);
      rows += count_of(links_[i]);
      // Tested after the link was added, so the batch that reaches the limit still goes into the
      // same query: two batches of 30000 rows are fetched together as 60000.
      if (rows >= ROWS_PER_QUERY) {
        check_rows(group);
        group.clear();
        rows = 0;
      }
    }
    if (!group.empty()) check_rows(group);
    // Without a link there is no id from which the chain began, and check_uncovered takes the
    // front of links_.
    if (!links_.empty()) check_uncovered();
    return std::move(result_);
  }

 private:
  // The rows the link should have, by its ids: {[1,5),[7,9)} gives 4 + 2 = 6.
  static std::uint64_t count_of(const Link& link) {
    std::uint64_t n = 0;
    for (const auto& [first, end] : link.ids) n += static_cast<std::uint64_t>(end - first);
    return n;
  }

  // Counts each problem but keeps the text of the first few only: after 8 problems breaks is 8 and
  // where holds 5. As the first is kept, where is not empty once breaks is above 0, which describe
  // relies on.
  void problem(std::string text) {
    if (result_.breaks++ < PROBLEMS_TOLD) result_.where.push_back(std::move(text));
  }

  void load_links() {
    // A null pointer is sent as SQL NULL, which LINKS takes as no bound.
    const char* since = since_ ? since_->c_str() : nullptr;
    const char* stored_since = stored_since_ ? stored_since_->c_str() : nullptr;
    store::PgResult r = conn_.exec(LINKS, {result_.svm.c_str(), since, stored_since});
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      Link l;
      l.seq = std::stoll(text(r.get(), i, 0));
      l.after_id = std::stoll(text(r.get(), i, 1));
      l.last_id = std::stoll(text(r.get(), i, 2));
      l.first_time = text(r.get(), i, 3);
      l.last_time = text(r.get(), i, 4);
      l.first_us = std::stoll(text(r.get(), i, 5));
      l.last_us = std::stoll(text(r.get(), i, 6));
      l.ids = parse_ranges(text(r.get(), i, 7));
      if (!PQgetisnull(r.get(), i, 8)) l.prev_hash = from_hex(text(r.get(), i, 8));
      l.hash = from_hex(text(r.get(), i, 9));
      l.selected = text(r.get(), i, 10) == "t";
      links_.push_back(std::move(l));
    }
  }

  // The links among themselves: numbered from 1 without a gap, each naming the one before.
  void check_links() {
    // Runs over the whole chain, selected or not. With links 1, 2 and 5 the third is expected to
    // be 3, so batches 3 to 4 are told as removed. The hash of the link before is compared only
    // when the number fits, since after a gap the true predecessor is not there. The first link
    // must have no previous hash.
    for (std::size_t i = 0; i < links_.size(); ++i) {
      const Link& l = links_[i];
      std::int64_t expected = i == 0 ? 1 : links_[i - 1].seq + 1;
      if (l.seq != expected) {
        problem(fmt::format("batches {} to {} of the chain were removed (before row id {}, {})",
                            expected, l.seq - 1, l.after_id + 1, l.first_time));
      } else if (i > 0 ? l.prev_hash != links_[i - 1].hash : l.prev_hash.has_value()) {
        problem(fmt::format("batch {} (row ids {} to {}, {}) does not follow the batch before it",
                            l.seq, l.after_id + 1, l.last_id, l.first_time));
      }
    }
  }

  // The signed checkpoints: each holds for the public key and names a link as it is now.
  void check_signatures() {
    // In binary the seq comes as a big-endian integer and the hash as raw bytes, which compare
    // directly with the decoded Link::hash.
    store::PgResult r = conn_.exec(SIGNATURES, {result_.svm.c_str()}, store::ResultFormat::binary);
    std::int64_t newest = 0;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      auto bytes = [&](int c) {
        return std::string(PQgetvalue(r.get(), i, c), PQgetlength(r.get(), i, c));
      };
      std::int64_t seq = big_endian(bytes(0).data());
      std::string hash = bytes(1);
      // Counts the checkpoints that fail as well, so the message about having none appears only
      // when the table has no row for this SVM.
      ++result_.checkpoints;
      if (!signature_holds(*public_key_, checkpoint_message(result_.svm, seq, hash), bytes(2))) {
        problem(
            fmt::format("the signed checkpoint of batch {} does not hold for the public key", seq));
        continue;
      }
      // The signature proves only that this seq and hash were signed once; the link must still
      // carry the same hash today.
      auto link =
          std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.seq == seq; });
      if (link == links_.end() || link->hash != hash) {
        problem(fmt::format("batch {} is not the one signed: the chain was rewritten up to there",
                            seq));
        continue;
      }
      // Only checkpoints that passed both tests count towards the newest.
      newest = std::max(newest, seq);
    }
    if (result_.checkpoints == 0 && !links_.empty()) {
      problem("no signed checkpoint: the chain cannot be told from one recomputed");
    }
    // With a last seq of 12 and a newest good checkpoint at 9, 3 links are unsigned. When none
    // passed, newest is still 0 and the result is the last seq itself.
    if (!links_.empty()) {
      result_.unsigned_links =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, links_.back().seq - newest));
    }
  }

  // The link whose ids hold `id`, or nullptr.
  const Link* owner(std::int64_t id) const {
    // Finds the first link whose last_id is not below id, which needs last_id to ascend along the
    // chain. With links over the ids 1 to 10 and 21 to 30, id 15 lands on the second, whose
    // after_id of 20 is not below 15, so no link owns it.
    auto it = std::lower_bound(links_.begin(), links_.end(), id,
                               [](const Link& l, std::int64_t v) { return l.last_id < v; });
    return it != links_.end() && it->after_id < id ? &*it : nullptr;
  }

  // The rows of the links `group` (indices into links_, in order), in one COPY, each checked as
  // it comes.
  void check_rows(const std::vector<std::size_t>& group) {
    // The widest time span of the group. Its earliest and latest times need not belong to the
    // first and last link, as the links are ordered by seq and not by time.
    const Link* from = &links_[group.front()];
    const Link* to = from;
    for (std::size_t i : group) {
      if (links_[i].first_us < from->first_us) from = &links_[i];
      if (links_[i].last_us > to->last_us) to = &links_[i];
    }
    store::CopyOut copy(
        conn_, fmt::format(fmt::runtime(ROWS), literal(result_.svm), links_[group.front()].after_id,
                           links_[group.back()].last_id, literal(from->first_time),
                           literal(to->last_time)));
    RowReader reader;
    Row row;
    std::size_t at = 0;  // the link of `group` whose rows come now
    std::optional<LinkCheck> open;
    // Closes the link at `at` and moves on. A link that got no row is opened here first, so that
    // its ids are still told as missing.
    auto finish = [&] {
      if (!open) open.emplace(links_[group[at]]);
      finish_link(*open);
      open.reset();
      ++at;
    };
    while (std::optional<std::string_view> message = copy.next()) {
      if (!reader.read(*message, row)) continue;
      while (at < group.size() && row.id > links_[group[at]].last_id) finish();
      // Past the last link, or before the next one starts: with links over the ids 1 to 10 and 21
      // to 30, row 15 closes the first and is then not above the second's after_id of 20.
      if (at == group.size() || row.id <= links_[group[at]].after_id) {
        between(row);
        continue;
      }
      // Opened at the link's first row. A row inside the link's span is handed over even when ids
      // does not list it; LinkCheck then tells it as added.
      if (!open) open.emplace(links_[group[at]]);
      open->add(row);
      counted(row);
    }
    while (at < group.size()) finish();
  }

  // An SQL literal of `text` for the COPY, which takes no parameters.
  std::string literal(const std::string& text) {
    // PQescapeLiteral adds the surrounding quotes itself, and its memory must be released with
    // PQfreemem.
    std::unique_ptr<char, decltype(&PQfreemem)> quoted(
        PQescapeLiteral(conn_.get(), text.c_str(), text.size()), PQfreemem);
    if (!quoted) throw store::DbError(PQerrorMessage(conn_.get()));
    return quoted.get();
  }

  // A row in a link's ids, or told as added: it is no longer one that no batch holds.
  void counted(const Row& row) {
    // Leaves out rows before --since because COUNT_ROWS does. A batch from 10:00 to 12:00 checked
    // with --since 11:00 has its 10:30 row verified but not counted here.
    if (!since_us_ || row.time_us >= *since_us_) ++covered_;
  }

  // A row between the links of a query: one of a link left out (before --since), or added.
  void between(const Row& row) {
    // The owner is looked up in the whole chain, not just in the group, so a row of a link that
    // was not selected is not mistaken for an added one.
    if (owner(row.id) != nullptr) {
      counted(row);
      return;
    }
    problem(fmt::format("row id {} ({}) was added: no batch stored it", row.id,
                        time_text(row.time_us)));
    counted(row);
  }

  // The check of one link's rows, given in id order: the ids it lists against the rows there
  // are, each row's key against its values, and the link's hash.
  struct LinkCheck {
    explicit LinkCheck(const Link& l) : link(l), range(l.ids.begin()) {
      // The previous hash goes in before the rows, which ties each link to the ones before it.
      if (link.prev_hash) hash.add(*link.prev_hash);
      if (range != link.ids.end()) expected = range->first;
    }

    // The ids of the link before `id` that no row had.
    void missing_before(std::int64_t id) {
      while (range != link.ids.end() && expected < id) {
        if (missing++ == 0 && !first) {
          first = fmt::format("row id {} was removed (a batch of rows from {} to {})", expected,
                              link.first_time, link.last_time);
        }
        advance();
      }
    }

    // Rows must come in ascending id order. With ids {[1,5),[7,9)} and rows 1, 2, 4 and 6: row 4
    // shows that 3 is missing, and matching it moves expected on to 7; row 6 is not 7, so it was
    // added; finish_link then finds 7 and 8 missing.
    void add(const Row& row) {
      missing_before(row.id);
      ++rows;
      // Hashed whether or not the row turns out to be expected; finish_link uses the digest only
      // when no problem was found.
      hash.add(std::string_view(row.hashed.data(), row.hashed.size()));
      if (range != link.ids.end() && expected == row.id) {
        advance();
        if (row.key() == row.stored_key) return;
        if (!first)
          first = fmt::format("row id {} ({}) was changed", row.id, time_text(row.time_us));
      } else if (!first) {
        first = fmt::format("row id {} ({}) was added", row.id, time_text(row.time_us));
      }
      ++changed_or_added;
    }

    // Steps to the next listed id, jumping over the gap at the end of a range: from 4 in [1,5) to
    // 7 in [7,9). May be called only while range is not at the end.
    void advance() {
      if (++expected >= range->second && ++range != link.ids.end()) expected = range->first;
    }

    // A reference into links_, as range is an iterator into its ids, so links_ must not change
    // while a LinkCheck is open.
    const Link& link;
    Sha256 hash;
    // The first problem of the link, the only one told for it: a link adds at most one to breaks
    // here, however many of its rows are wrong.
    std::optional<std::string> first;
    std::uint64_t missing = 0, changed_or_added = 0, rows = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>>::const_iterator range;
    std::int64_t expected = 0;
  };

  // A link whose rows have all come.
  void finish_link(LinkCheck& check) {
    // No row id is above this bound, so the listed ids still left are counted as missing.
    check.missing_before(std::numeric_limits<std::int64_t>::max());
    const Link& link = check.link;
    std::optional<std::string>& first = check.first;
    result_.links++;
    result_.rows += check.rows;
    if (!first && check.hash.finish() == link.hash) return;
    // Rows that are only missing, from a batch that began before the oldest partition, are put
    // down to the retention. The hash cannot be recomputed without them. One changed or added row
    // makes it a problem again, and without partitions oldest_kept_us_ is empty and a missing row
    // is always one.
    if (check.missing > 0 && check.changed_or_added == 0 && oldest_kept_us_ &&
        link.first_us < *oldest_kept_us_) {
      ++result_.cut_links;  // rows older than the oldest partition: dropped with it
      return;
    }
    // The listed ids were all there and each key fitted its row, yet the link's hash differs, so
    // no single row can be named.
    if (!first) {
      first = fmt::format(
          "a row among ids {} to {} ({} to {}) was changed: its id, time or key was rewritten",
          link.after_id + 1, link.last_id, link.first_time, link.last_time);
    }
    problem(*first);
  }

  // Rows of the SVM after the chain began that no batch holds; with stored_since, after the
  // first link stored since then (all the later ones were too).
  void check_uncovered() {
    // Rows up to the first link's after_id are from before the chain and are not looked at.
    std::int64_t floor = links_.front().after_id;
    if (stored_since_) {
      auto first =
          std::find_if(links_.begin(), links_.end(), [](const Link& l) { return l.selected; });
      // When no link was stored since then, only rows beyond the end of the chain are in question.
      floor = first != links_.end() ? first->after_id : links_.back().last_id;
    }
    std::string after = std::to_string(floor);
    const char* since = since_ ? since_->c_str() : nullptr;
    store::PgResult count = conn_.exec(COUNT_ROWS, {result_.svm.c_str(), after.c_str(), since});
    // The count spares the costlier search when the rows met so far account for all there are.
    if (std::stoull(text(count.get(), 0, 0)) <= covered_) return;
    // Here a row belongs to a batch only if both its id and its time lie within the batch's
    // bounds. When no row fails that, there is nothing to tell despite the higher count.
    store::PgResult r = conn_.exec(FIRST_UNCOVERED, {result_.svm.c_str(), after.c_str(), since});
    if (PQntuples(r.get()) == 0) return;
    problem(fmt::format("row id {} ({}) was added: no batch stored it", text(r.get(), 0, 0),
                        text(r.get(), 0, 1)));
  }

  store::PgConnection& conn_;
  std::optional<std::string> since_;
  std::optional<std::string> stored_since_;
  std::optional<PublicKey> public_key_;
  std::optional<std::int64_t> since_us_;
  std::optional<std::int64_t> oldest_kept_us_;
  std::vector<Link> links_;
  // Rows accounted for by check_rows, within --since; compared with COUNT_ROWS at the end.
  std::uint64_t covered_ = 0;
  SvmResult result_;
};

// The number in a one-value result, or nullopt for no row or NULL, which is how a plain table
// without partitions comes through.
std::optional<std::int64_t> micros(const store::PgResult& r) {
  if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return std::nullopt;
  return std::stoll(text(r.get(), 0, 0));
}

}  // namespace

std::vector<SvmResult> verify_chains(store::PgConnection& conn, const Options& options) {
  std::optional<std::int64_t> since_us;
  // Asked of the server so that it alone decides how the text is read; a time it cannot read fails
  // here, before a chain is loaded.
  if (options.since) since_us = micros(conn.exec(SINCE, {options.since->c_str()}));
  // The bound is cut out of the partition's definition text. A DEFAULT partition has none, gives
  // NULL and is ignored by min.
  std::optional<std::int64_t> oldest_kept_us = micros(conn.exec(OLDEST_KEPT));
  std::vector<std::string> svms;
  if (options.svm) {
    // Not looked up first: a name without a chain gives a result with no links, which describe
    // tells as "no batch to check" and which counts as intact.
    svms.push_back(*options.svm);
  } else {
    store::PgResult r = conn.exec(SVMS);
    for (int i = 0; i < PQntuples(r.get()); ++i) svms.push_back(text(r.get(), i, 0));
  }
  std::vector<SvmResult> results;
  for (const std::string& svm : svms) {
    results.push_back(SvmCheck(conn, svm, options, since_us, oldest_kept_us).run());
  }
  conn.rollback();
  return results;
}

std::string describe(const SvmResult& r) {
  std::string cut =
      r.cut_links > 0 ? fmt::format(", {} cut by the retention", r.cut_links) : std::string();
  if (r.checkpoints > 0) {
    cut += fmt::format(", {} signed checkpoints ({} batches after the newest)", r.checkpoints,
                       r.unsigned_links);
  }
  if (r.intact()) {
    // links counts the batches whose rows were checked, so this also appears when the chain has
    // links but none was selected.
    if (r.links == 0) return fmt::format("{}: no batch to check", r.svm);
    return fmt::format("{}: intact, {} rows in {} batches{}", r.svm, r.rows, r.links, cut);
  }
  std::string out =
      fmt::format("{}: BROKEN, {} problem{} in {} rows of {} batches{}; first: {}", r.svm, r.breaks,
                  r.breaks == 1 ? "" : "s", r.rows, r.links, cut, r.where.front());
  for (std::size_t i = 1; i < r.where.size(); ++i) out += "\n  then: " + r.where[i];
  return out;
}

namespace {

// Returns the exit status for bad arguments, so that callers can return its result directly.
int usage_error(const std::string& error) {
  std::fprintf(stderr, "svm-audit-collector verify: %s\n\n%s", error.c_str(), USAGE);
  return 2;
}

}  // namespace

// Inside the namespace, so not the program's entry point; argv[0] is skipped as usual.
int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Moves i on to the option's value, so the loop does not read it as an argument; false when
    // the option came last.
    auto value = [&](std::optional<std::string>& into) {
      if (++i == argc) return false;
      into = argv[i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (arg == "--svm") {
      if (!value(options.svm)) return usage_error("--svm needs a name");
    } else if (arg == "--since") {
      if (!value(options.since)) return usage_error("--since needs a time");
    } else if (arg == "--public-key") {
      std::optional<std::string> file;
      if (!value(file)) return usage_error("--public-key needs a file");
      try {
        // Read while parsing, so a bad key file ends with status 2 before the database is touched.
        options.public_key = read_public_key(*file);
      } catch (const std::runtime_error& e) {
        return usage_error(e.what());
      }
    } else {
      return usage_error(fmt::format("unknown argument '{}'", logging::escaped(arg)));
    }
  }
  try {
    config::Json top = config::load_config();
    store::PgConnection conn = store::connect(config::db_params_of(top));
    std::vector<SvmResult> results = verify_chains(conn, options);
    bool intact = true;
    for (const SvmResult& r : results) {
      std::printf("%s\n", describe(r).c_str());
      intact = intact && r.intact();
    }
    if (results.empty()) std::printf("no chain to check\n");
    return intact ? 0 : 1;
  } catch (const store::DbError& e) {
    // SQLSTATE class 22 is a data exception, such as 22007 for a malformed time. With --since
    // given it is put down to that argument and ends with status 2 instead of 1.
    if (e.sqlstate().rfind("22", 0) == 0 && options.since) {
      return usage_error(fmt::format("--since: {}", logging::error_text(e.what())));
    }
    std::fprintf(stderr, "svm-audit-collector verify: the check could not be made: %s\n",
                 logging::error_text(e.what()).c_str());
    return 1;
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "svm-audit-collector verify: %s\n", e.what());
    return 1;
  }
}

}  // namespace verify
