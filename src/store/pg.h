// A thin RAII layer over libpq:
// - a connection that always works inside a transaction;
// - the results it gives;
// - a pipeline that sends many statements without waiting for each.
// Every wait on the server is made on the connection's socket in short slices, so an
// interrupt is noticed within interrupt::POLL_SLICE, even while connecting. A wait through
// which the server makes no progress for the connection's stall limit is given up.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace store {

// A failure reported by libpq or the server.
// - what(): libpq's message, without its final newline. It may run over several lines. It
//   never holds a connection parameter's value.
// - sqlstate(): the server's five-character error code. It is empty when there is none, as
//   for libpq's own failures (a lost connection, for one).
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, std::string sqlstate = {})
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::string sqlstate_;
};

struct PgClose {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PgClear {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgClear>;

// Statement parameters in text form; nullptr stands for NULL.
using Params = std::vector<const char*>;

enum class ResultFormat { text = 0, binary = 1 };

// One open connection. It never runs a statement in autocommit: the first statement, and
// the first after each commit or rollback, is preceded by BEGIN. Closing the connection
// (the destructor) ends an open transaction without committing it.
class PgConnection {
 public:
  // Opens a connection from keyword/value pairs in this order (a later pair wins over an
  // earlier one with the same keyword). "connect_timeout" is honoured per server tried.
  // Throws DbError with libpq's message: an unknown keyword, a refused login, a server that
  // cannot be reached. Throws interrupt::Interrupted when SIGINT arrives meanwhile.
  static PgConnection open(const std::vector<std::pair<std::string, std::string>>& params);

  PgConnection(PgConnection&&) noexcept = default;
  PgConnection& operator=(PgConnection&&) noexcept = default;

  PGconn* get() const noexcept { return conn_.get(); }

  // How long an operation may wait on the server without progress: no byte moved either way
  // and no result. A server that answers, or takes data, however slowly, makes progress; a
  // hung server, or a path that keeps the connection open but forwards nothing, does not.
  // Once the limit passes, the connection is closed (its transaction ends unstored) and the
  // operation throws DbError. Zero, the default, waits for as long as the connection lives.
  void set_stall_limit(std::chrono::milliseconds limit) noexcept { stall_limit_ = limit; }

  // Waits at most one slice (interrupt::POLL_SLICE) for `events` on the socket and returns
  // what came, 0 when the slice ran out. What comes counts as progress. Throws DbError when
  // the connection is gone or the stall limit passed, and interrupt::Interrupted.
  short wait_socket(short events);
  // An operation begins: the stall limit is counted from now.
  void start_waits() noexcept { last_progress_ = std::chrono::steady_clock::now(); }

  // Runs one statement with its parameters passed separately and returns its result (rows
  // in `format`). Throws DbError when the statement or the connection fails.
  PgResult exec(const std::string& sql, const Params& params = {},
                ResultFormat format = ResultFormat::text);

  // Ends the open transaction; nothing is sent when none is open. Throws DbError when the
  // server refuses (a deferred constraint at commit) or the connection is lost. A commit
  // that the server turned into a rollback counts as refused.
  void commit();
  void rollback();

  // Closes the connection now, which ends its transaction unstored and its session's locks;
  // every later use fails. For owners that cannot wait on the server at the end of their life.
  void close() noexcept { conn_.reset(); }

 private:
  explicit PgConnection(PGconn* conn) noexcept : conn_(conn) {}

  PgResult run(const std::string& sql, const Params& params, ResultFormat format);
  void begin_if_idle();
  void abandon_pipeline();

  std::unique_ptr<PGconn, PgClose> conn_;
  std::chrono::milliseconds stall_limit_{0};
  std::chrono::steady_clock::time_point last_progress_;
  // Statements prepared on this connection: statement text -> name.
  std::unordered_map<std::string, std::string> prepared_;
  std::size_t statements_named_ = 0;

  friend class Pipeline;
  friend class CopyIn;
  friend class CopyOut;
};

// A COPY ... FROM STDIN in text format, in the connection's open transaction (one is begun
// first when none is open). What is put goes to the server at once, so the server works
// through it while the caller makes the next lines.
class CopyIn {
 public:
  // Sends `sql` (a COPY ... FROM STDIN) and waits until the server takes data. Throws DbError.
  CopyIn(PgConnection& conn, const std::string& sql);
  // A copy that was not finished (an error on its way up) cannot be ended without waiting
  // on the server. The connection is closed instead. That ends its transaction unstored, and
  // every later use of the connection fails.
  ~CopyIn();
  CopyIn(const CopyIn&) = delete;
  CopyIn& operator=(const CopyIn&) = delete;

  // Sends `data`, whole lines of COPY text. Throws DbError when the connection fails (the
  // server's refusal of a line shows only at finish()) and interrupt::Interrupted.
  void put(std::string_view data);

  // Ends the data and returns the number of rows copied. Throws DbError, with the server's
  // SQLSTATE, when the copy failed; the transaction then refuses everything until rolled back.
  std::uint64_t finish();

 private:
  PgConnection& conn_;
  bool open_ = true;
};

// A COPY ... TO STDOUT in the connection's open transaction (one is begun first when none is
// open): its rows as the server sends them, one at a time, so that the caller works through
// them while the server makes the next.
class CopyOut {
 public:
  // Sends `sql` (a COPY ... TO STDOUT) and waits until the server sends data. Throws DbError.
  CopyOut(PgConnection& conn, const std::string& sql);
  // A copy that was not read to its end (an error on its way up) cannot be ended without
  // waiting on the server. The connection is closed instead, which ends its transaction.
  ~CopyOut();
  CopyOut(const CopyOut&) = delete;
  CopyOut& operator=(const CopyOut&) = delete;

  // The next row as the COPY's format writes it, valid until the next call; nullopt after
  // the last one, once the server said the copy succeeded. Throws DbError when the copy or the
  // connection fails, and interrupt::Interrupted.
  std::optional<std::string_view> next();

 private:
  PgConnection& conn_;
  char* row_ = nullptr;  // libpq's buffer of the row last given
  bool open_ = true;
};

// Statements sent one after another in libpq's pipeline mode and read back in order, so a
// batch costs one round trip instead of one per statement. When a statement fails, the
// server skips everything sent after it up to the next sync(). Its transaction then refuses
// further statements until it is rolled back. A transaction is begun first when
// none is open. Every statement carries a caller's tag that a failure reports back.
class Pipeline {
 public:
  struct Failure {
    std::size_t tag;
    std::string message;   // libpq's message
    std::string sqlstate;  // the server's error code; empty when libpq failed by itself
  };

  explicit Pipeline(PgConnection& conn);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Queues `sql` with its parameters. The parameters are copied before this returns. The
  // rows that a statement sent with `count_rows` inserts or changes add to affected_rows().
  void exec(const std::string& sql, const Params& params, std::size_t tag, bool count_rows = false);
  // The same as a prepared statement of the connection, prepared first (under `tag` too)
  // when this connection has not prepared it yet.
  void exec_prepared(const std::string& sql, const Params& params, std::size_t tag,
                     bool count_rows = false);

  // The rows affected by the counted statements whose results have been read so far.
  std::uint64_t affected_rows() const { return affected_rows_; }

  // Queues the end of the open transaction; a statement after it begins a new one.
  void commit(std::size_t tag);

  // True once a statement sent since the last sync() is known to have failed; what the
  // caller sends after it until sync() will be skipped.
  bool failed() const { return failure_.has_value(); }

  // Ends the statements sent so far with a sync point and reads all their results. Returns
  // the first failure since the previous sync(), or nullopt when every statement succeeded.
  // A lost connection is a failure (of the statement that was waiting for its result, or of
  // the next one sent). Throws DbError when the server made no progress for the connection's
  // stall limit (the connection is closed then), and interrupt::Interrupted when SIGINT
  // arrives.
  std::optional<Failure> sync();

 private:
  enum class Kind { statement, prepare, sync };
  struct Item {
    Kind kind;
    std::size_t tag;
    std::string prepared_sql;  // for a prepare: the statement text it registers
    bool count_rows = false;
  };

  void begin_if_needed(std::size_t tag);
  void after_send(bool sent, Item item);
  void fail(std::size_t tag, std::string message, std::string sqlstate = {});
  void lose_connection();
  void pump();
  void read_results();
  void on_result(PGresult* result);

  PgConnection& conn_;
  bool need_begin_ = false;
  std::deque<Item> items_;  // sent, result not read yet
  bool head_has_result_ = false;
  std::unordered_map<std::string, std::string> preparing_;  // text -> name, result pending
  std::optional<Failure> failure_;
  // The connection is gone or out of step: nothing more is sent or read.
  bool broken_ = false;
  std::string broken_message_;
  std::size_t sent_since_flush_ = 0;
  std::uint64_t affected_rows_ = 0;
};

}  // namespace store
