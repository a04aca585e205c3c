// Storing rows with COPY: the fast path of the positions ingest. Once a batch meets a row's
// own failure, the rest of the file falls back to the careful INSERTs of store_batch.
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "store/chain.h"
#include "store/detail.h"

namespace store {

namespace {

using namespace detail;

// Every column of a row, the tag and the key, in the order of RowValues; event_data last
// for rows that carry it.
std::string copy_rows(bool event_data) {
  std::string columns;
  for (std::string_view column : events::COLUMNS) {
    columns += (columns.empty() ? "" : ", ") + quote_identifier(column);
  }
  return fmt::format("COPY audit_events ({}, {}, {}{}) FROM STDIN", columns,
                     quote_identifier(TAG_COLUMN), quote_identifier(KEY_COLUMN),
                     event_data ? ", " + quote_identifier(events::EVENT_DATA) : "");
}
const std::string COPY_ROWS = copy_rows(false);
const std::string COPY_ROWS_WITH_EVENT_DATA = copy_rows(true);

// Copy data is put in pieces of about this size.
constexpr std::size_t COPY_PIECE = 64 * 1024;

// `text` as a value of COPY's text format: runs without a special character in one piece.
void append_copy_value(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* escaped = nullptr;
    switch (text[i]) {
      case '\\':
        escaped = "\\\\";
        break;
      case '\n':
        escaped = "\\n";
        break;
      case '\r':
        escaped = "\\r";
        break;
      case '\t':
        escaped = "\\t";
        break;
      default:
        continue;
    }
    out.append(text.substr(run, i - run));
    out.append(escaped);
    run = i + 1;
  }
  out.append(text.substr(run));
}

void append_copy_value(std::string& out, const events::Value* value) {
  if (const auto* s = value != nullptr ? std::get_if<std::string>(value) : nullptr) {
    append_copy_value(out, *s);
  } else if (const auto* t = value != nullptr ? std::get_if<events::Timestamp>(value) : nullptr) {
    out += events::format_timestamp(*t);
  } else {
    out += "\\N";
  }
}

}  // namespace

// The COPY of a batch that BatchWriter has open.
class BatchWriter::Copy {
 public:
  // `event_data`: the rows carry it (the reader fills it only for a table that has it).
  Copy(PgConnection& conn, std::string_view svm, bool event_data)
      : in_(conn, event_data ? COPY_ROWS_WITH_EVENT_DATA : COPY_ROWS),
        svm_(svm),
        event_data_(event_data) {}

  void add(const std::vector<events::EventRow>& rows) {
    for (const auto& row : rows) {
      RowValues values = values_of(row);
      for (std::size_t i = 0; i < events::COLUMNS.size(); ++i) {
        if (i > 0) text_ += '\t';
        append_copy_value(text_, values[i]);
      }
      text_ += '\t';
      append_copy_value(text_, svm_);
      text_ += '\t';
      append_copy_value(text_, event_key(values));
      if (event_data_) {
        text_ += '\t';
        append_copy_value(text_, values[EVENT_DATA_SLOT]);
      }
      text_ += '\n';
      if (text_.size() >= COPY_PIECE) put();
    }
  }

  // Sends what is left and ends the copy: the number of rows copied.
  std::uint64_t finish() {
    put();
    return in_.finish();
  }

 private:
  void put() {
    if (text_.empty()) return;
    in_.put(text_);
    text_.clear();
  }

  CopyIn in_;
  std::string svm_;
  bool event_data_;
  std::string text_;
};

BatchWriter::BatchWriter(PgConnection& conn, std::string_view auditlog_svm,
                         std::string_view auditlog_log)
    : conn_(conn),
      svm_(auditlog_svm),
      log_(auditlog_log),
      chain_(std::make_unique<ChainLink>(auditlog_svm, auditlog_log)) {}

BatchWriter::~BatchWriter() = default;

void BatchWriter::send(std::vector<events::EventRow>& rows) {
  if (rows.empty()) return;
  if (!careful_) {
    if (!copy_) {
      chain_->clear();
      chain_->begin(conn_);  // before the first row takes its id
      bool event_data = events::find(rows.front(), events::EVENT_DATA) != nullptr;
      copy_ = std::make_unique<Copy>(conn_, svm_, event_data);
    }
    chain_->note(rows);
    copy_->add(rows);
  }
  rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  rows.clear();
}

events::Tally BatchWriter::commit(const FilePosition& at) {
  std::vector<events::EventRow> rows = std::move(rows_);
  rows_.clear();
  if (copy_) {
    std::unique_ptr<Copy> copy = std::move(copy_);
    std::optional<DbError> refused;
    events::Tally result;
    try {
      result.stored = copy->finish();
      result.already_stored = rows.size() - result.stored;
    } catch (const DbError& e) {
      if (!is_row_error(e.sqlstate())) throw;
      refused = e;  // an event stored already, or a value the table refuses
    }
    if (!refused) {
      PositionParams position(svm_, log_, at);
      Pipeline pipeline(conn_);
      chain_->append(pipeline, COMMIT_TAG);
      pipeline.exec(SAVE_POSITION, position.params(), COMMIT_TAG);
      pipeline.commit(COMMIT_TAG);
      if (auto failure = pipeline.sync()) throw DbError(failure->message, failure->sqlstate);
      return result;
    }
    conn_.rollback();
    careful_ = true;
  }
  return store_batch(conn_, rows, svm_, log_, at);
}

}  // namespace store
