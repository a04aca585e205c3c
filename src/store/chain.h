// The links of the trail's hash chain (audit_chain of sql/schema.sql), appended by every batch
// in the transaction of its rows. Internal to the store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_row.h"
#include "store/pg.h"

namespace store::detail {

// One batch's link. begin() takes the SVM's chain lock in the open transaction and notes the
// id that every row stored after it exceeds; append() queues the statement that makes the link
// from the rows of the SVM stored since, in the window of times of the rows noted. The lock
// holds until the transaction ends, so writers of one SVM (entries that share its name, the
// import) append in turn and their id ranges never overlap.
class ChainLink {
 public:
  ChainLink(std::string_view svm, std::string_view log) : svm_(svm), log_(log) {}

  // Widens the window of times to those of `rows`.
  void note(const std::vector<events::EventRow>& rows);

  // In the connection's open transaction (begun when none is). Throws DbError.
  void begin(PgConnection& conn);
  bool begun() const { return after_id_.has_value(); }

  // Queues the link's statement (none when nothing was noted). After begin().
  void append(Pipeline& pipeline, std::size_t tag);
  // The same, run at once. Throws DbError.
  void append(PgConnection& conn);

  // Forgets the lock's id (after a rollback), keeping the times noted.
  void reset() { after_id_.reset(); }
  // Forgets everything (a new batch).
  void clear();

 private:
  Params params() const;

  std::string svm_;
  std::string log_;
  std::optional<std::string> after_id_;
  std::optional<events::Timestamp> first_;
  std::optional<events::Timestamp> last_;
  std::string first_text_;
  std::string last_text_;
};

}  // namespace store::detail
