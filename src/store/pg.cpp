#include "store/pg.h"

#include <fmt/format.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/interrupt.h"
#include "common/progress.h"

namespace store {
namespace {

using Clock = std::chrono::steady_clock;

// Statements are sent in groups of this many before the socket is flushed and read, which
// bounds what libpq holds in its buffer.
constexpr std::size_t SENDS_PER_FLUSH = 16;

std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string error_of(PGconn* c) {
  std::string text = trimmed(PQerrorMessage(c));
  return text.empty() ? "no connection to the server" : text;
}

// The server's notices (a trigger's RAISE NOTICE, a warning) would otherwise go to stderr.
void ignore_notice(void*, const char*) {}

// Sends what libpq holds in its output buffer, reading meanwhile so that a server that is
// itself blocked on sending can go on.
void flush(PgConnection& conn) {
  PGconn* c = conn.get();
  for (;;) {
    int rc = PQflush(c);
    if (rc == 0) return;
    if (rc < 0) throw DbError(error_of(c));
    short got = conn.wait_socket(POLLIN | POLLOUT);
    if ((got & POLLIN) != 0 && PQconsumeInput(c) == 0) throw DbError(error_of(c));
  }
}

// Waits until a result can be taken without blocking.
void await_result(PgConnection& conn) {
  PGconn* c = conn.get();
  while (PQisBusy(c)) {
    if (conn.wait_socket(POLLIN) != 0 && PQconsumeInput(c) == 0 && PQisBusy(c)) {
      throw DbError(error_of(c));
    }
  }
}

std::string sqlstate_of(const PGresult* r) {
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return code != nullptr ? code : "";
}

bool succeeded(const PGresult* r) {
  auto status = PQresultStatus(r);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Reads the results of what was sent up to the end marker, so that the connection is free
// for the next statement. Returns the last one. Throws DbError for the first failure.
PgResult outcome(PgConnection& conn) {
  PGconn* c = conn.get();
  PgResult result;
  for (;;) {
    await_result(conn);
    PgResult next(PQgetResult(c));
    if (!next) break;
    if (!result || succeeded(result.get())) result = std::move(next);
  }
  if (!result) throw DbError(error_of(c));
  if (!succeeded(result.get())) {
    throw DbError(trimmed(PQresultErrorMessage(result.get())), sqlstate_of(result.get()));
  }
  progress::made();  // the server answered
  return result;
}

// "connect_timeout" as libpq's own blocking connect reads it (including PGCONNECT_TIMEOUT):
// whole seconds, at least 2 when positive, none when 0 or absent.
std::chrono::seconds connect_timeout(PGconn* c) {
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfo(c),
                                                                         PQconninfoFree);
  if (!options) return std::chrono::seconds{0};
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr || !*o->val) {
      continue;
    }
    char* end = nullptr;
    errno = 0;
    long seconds = std::strtol(o->val, &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
    if (errno != 0 || end == o->val || *end != '\0' || seconds > INT_MAX) {
      throw DbError(fmt::format(
          "invalid integer value \"{}\" for connection option \"connect_timeout\"", o->val));
    }
    if (seconds <= 0) return std::chrono::seconds{0};
    return std::chrono::seconds{seconds < 2 ? 2 : seconds};
  }
  return std::chrono::seconds{0};
}

}  // namespace

short PgConnection::wait_socket(short events) {
  interrupt::throw_if_interrupted();
  PGconn* c = conn_.get();
  int fd = PQsocket(c);
  if (fd < 0) throw DbError(error_of(c));
  pollfd p{fd, events, 0};
  int rc = ::poll(&p, 1, static_cast<int>(interrupt::POLL_SLICE.count()));
  if (rc < 0 && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "poll on the database socket");
  }
  interrupt::throw_if_interrupted();
  auto now = Clock::now();
  if (rc > 0) {
    last_progress_ = now;
  } else if (stall_limit_.count() > 0 && now - last_progress_ >= stall_limit_) {
    // Keepalives and tcp_user_timeout end a wait on a peer that is gone, not on one that
    // acknowledges everything and does nothing. Nothing more can be sent or read in step.
    close();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(stall_limit_);
    throw DbError(
        fmt::format("the database server made no progress for {} s; the connection is closed",
                    static_cast<double>(waited.count()) / 1000));
  }
  return rc > 0 ? p.revents : 0;
}

PgConnection PgConnection::open(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : params) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  // expand_dbname 0: a database name is a name, never a connection string.
  PgConnection conn(PQconnectStartParams(keywords.data(), values.data(), 0));
  PGconn* c = conn.get();
  if (c == nullptr) throw DbError("out of memory");
  if (PQstatus(c) == CONNECTION_BAD) throw DbError(error_of(c));

  // libpq applies connect_timeout only in its blocking connect. Here it is counted afresh
  // for each server tried, and the first server that runs out of it ends the attempt.
  const auto timeout = connect_timeout(c);
  std::string server;
  Clock::time_point deadline;
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING; state != PGRES_POLLING_OK;
       state = PQconnectPoll(c)) {
    if (state == PGRES_POLLING_FAILED) throw DbError(error_of(c));
    std::string now_trying = fmt::format("\"{}\", port {}", PQhost(c), PQport(c));
    if (now_trying != server) {
      server = std::move(now_trying);
      deadline = Clock::now() + timeout;
    }
    short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    while (conn.wait_socket(events) == 0) {
      if (timeout.count() > 0 && Clock::now() >= deadline) {
        throw DbError(fmt::format("connection to server at {} failed: timeout expired", server));
      }
    }
  }
  // Non-blocking from here on: no libpq call may wait on the socket by itself.
  if (PQsetnonblocking(c, 1) != 0) throw DbError(error_of(c));
  PQsetNoticeProcessor(c, ignore_notice, nullptr);
  return conn;
}

PgResult PgConnection::exec(const std::string& sql, const Params& params, ResultFormat format) {
  begin_if_idle();
  return run(sql, params, format);
}

void PgConnection::commit() {
  abandon_pipeline();
  if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return;
  PgResult done = run("COMMIT", {}, ResultFormat::text);
  // A failed transaction answers COMMIT with a rollback, and no error.
  if (std::strcmp(PQcmdStatus(done.get()), "ROLLBACK") == 0) {
    throw DbError("the transaction had failed and COMMIT rolled it back");
  }
}

void PgConnection::rollback() {
  abandon_pipeline();
  if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return;
  run("ROLLBACK", {}, ResultFormat::text);
}

void PgConnection::begin_if_idle() {
  abandon_pipeline();
  if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) run("BEGIN", {}, ResultFormat::text);
}

PgResult PgConnection::run(const std::string& sql, const Params& params, ResultFormat format) {
  PGconn* c = conn_.get();
  abandon_pipeline();
  start_waits();
  if (PQsendQueryParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(),
                        nullptr, nullptr, static_cast<int>(format)) == 0) {
    throw DbError(error_of(c));
  }
  flush(*this);
  return outcome(*this);
}

void PgConnection::abandon_pipeline() {
  PGconn* c = conn_.get();
  if (PQstatus(c) != CONNECTION_OK || PQpipelineStatus(c) == PQ_PIPELINE_OFF) return;
  // A pipeline was left unfinished by an error: end it and throw its results away.
  start_waits();
  if (PQpipelineSync(c) == 0) throw DbError(error_of(c));
  flush(*this);
  while (PQexitPipelineMode(c) == 0) {
    await_result(*this);
    PgResult discarded(PQgetResult(c));
    if (!discarded && PQstatus(c) != CONNECTION_OK) throw DbError(error_of(c));
  }
}

CopyIn::CopyIn(PgConnection& conn, const std::string& sql) : conn_(conn) {
  conn.begin_if_idle();
  PGconn* c = conn.get();
  conn.start_waits();
  if (PQsendQuery(c, sql.c_str()) == 0) throw DbError(error_of(c));
  flush(conn);
  await_result(conn);
  PgResult started(PQgetResult(c));
  if (started && PQresultStatus(started.get()) == PGRES_COPY_IN) return;
  open_ = false;
  std::string message = started ? trimmed(PQresultErrorMessage(started.get())) : error_of(c);
  std::string state = started ? sqlstate_of(started.get()) : "";
  while (started) {  // the end marker
    await_result(conn);
    started.reset(PQgetResult(c));
  }
  throw DbError(message.empty() ? "COPY did not start" : message, state);
}

CopyIn::~CopyIn() {
  if (open_) conn_.close();
}

void CopyIn::put(std::string_view data) {
  PGconn* c = conn_.get();
  conn_.start_waits();
  for (;;) {
    int rc = PQputCopyData(c, data.data(), static_cast<int>(data.size()));
    if (rc < 0) throw DbError(error_of(c));
    if (rc == 1) break;
    // libpq's buffer is full: let the server take some first.
    short got = conn_.wait_socket(POLLIN | POLLOUT);
    if ((got & POLLIN) != 0 && PQconsumeInput(c) == 0) throw DbError(error_of(c));
  }
  flush(conn_);
  progress::made();  // the server takes the rows as they come
}

std::uint64_t CopyIn::finish() {
  PGconn* c = conn_.get();
  conn_.start_waits();
  for (;;) {
    int rc = PQputCopyEnd(c, nullptr);
    if (rc < 0) throw DbError(error_of(c));
    if (rc == 1) break;
    short got = conn_.wait_socket(POLLIN | POLLOUT);
    if ((got & POLLIN) != 0 && PQconsumeInput(c) == 0) throw DbError(error_of(c));
  }
  flush(conn_);
  PgResult result;
  try {
    result = outcome(conn_);
  } catch (const DbError&) {
    open_ = false;  // the server's refusal was read to its end: the connection is free
    throw;
  }
  open_ = false;
  return std::strtoull(PQcmdTuples(result.get()), nullptr, 10);
}

CopyOut::CopyOut(PgConnection& conn, const std::string& sql) : conn_(conn) {
  conn.begin_if_idle();
  PGconn* c = conn.get();
  conn.start_waits();
  if (PQsendQuery(c, sql.c_str()) == 0) throw DbError(error_of(c));
  flush(conn);
  await_result(conn);
  PgResult started(PQgetResult(c));
  if (started && PQresultStatus(started.get()) == PGRES_COPY_OUT) return;
  open_ = false;
  std::string message = started ? trimmed(PQresultErrorMessage(started.get())) : error_of(c);
  std::string state = started ? sqlstate_of(started.get()) : "";
  while (started) {  // the end marker
    await_result(conn);
    started.reset(PQgetResult(c));
  }
  throw DbError(message.empty() ? "COPY did not start" : message, state);
}

CopyOut::~CopyOut() {
  if (row_ != nullptr) PQfreemem(row_);
  if (open_) conn_.close();
}

std::optional<std::string_view> CopyOut::next() {
  if (row_ != nullptr) {
    PQfreemem(row_);
    row_ = nullptr;
  }
  if (!open_) return std::nullopt;
  PGconn* c = conn_.get();
  conn_.start_waits();
  for (;;) {
    int n = PQgetCopyData(c, &row_, 1);
    if (n > 0) return std::string_view(row_, static_cast<std::size_t>(n));
    if (n == -2) throw DbError(error_of(c));
    if (n == -1) break;
    // Nothing whole yet: wait for the server.
    if (conn_.wait_socket(POLLIN) != 0 && PQconsumeInput(c) == 0) throw DbError(error_of(c));
  }
  open_ = false;  // the results after the data are read to their end marker below
  outcome(conn_);
  return std::nullopt;
}

Pipeline::Pipeline(PgConnection& conn) : conn_(conn) {
  PGconn* c = conn.get();
  conn.abandon_pipeline();
  need_begin_ = PQtransactionStatus(c) == PQTRANS_IDLE;
  if (PQenterPipelineMode(c) == 0) {
    broken_ = true;
    broken_message_ = error_of(c);
  }
}

Pipeline::~Pipeline() {
  // With results still unread (an error is on its way up) the connection stays in pipeline
  // mode; its next statement ends the pipeline first.
  PGconn* c = conn_.get();
  if (!broken_ && items_.empty() && PQstatus(c) == CONNECTION_OK) PQexitPipelineMode(c);
}

void Pipeline::exec(const std::string& sql, const Params& params, std::size_t tag,
                    bool count_rows) {
  begin_if_needed(tag);
  if (broken_) return fail(tag, broken_message_);
  PGconn* c = conn_.get();
  bool sent = PQsendQueryParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                params.data(), nullptr, nullptr, 0) != 0;
  after_send(sent, {Kind::statement, tag, {}, count_rows});
}

void Pipeline::commit(std::size_t tag) {
  exec("COMMIT", {}, tag);
  need_begin_ = true;
}

void Pipeline::exec_prepared(const std::string& sql, const Params& params, std::size_t tag,
                             bool count_rows) {
  begin_if_needed(tag);
  if (broken_) return fail(tag, broken_message_);
  PGconn* c = conn_.get();
  std::string name;
  if (auto done = conn_.prepared_.find(sql); done != conn_.prepared_.end()) {
    name = done->second;
  } else if (auto pending = preparing_.find(sql); pending != preparing_.end()) {
    name = pending->second;
  } else {
    name = fmt::format("svmac_{}", conn_.statements_named_++);
    preparing_.emplace(sql, name);  // before sending: its result may be read at once
    bool sent =
        PQsendPrepare(c, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr) != 0;
    after_send(sent, {Kind::prepare, tag, sql});
    if (broken_) return;
  }
  bool sent = PQsendQueryPrepared(c, name.c_str(), static_cast<int>(params.size()), params.data(),
                                  nullptr, nullptr, 0) != 0;
  after_send(sent, {Kind::statement, tag, {}, count_rows});
}

std::optional<Pipeline::Failure> Pipeline::sync() {
  PGconn* c = conn_.get();
  conn_.start_waits();
  if (!broken_) {
    if (PQpipelineSync(c) == 0) {
      lose_connection();
    } else {
      items_.push_back({Kind::sync, 0, {}});
    }
  }
  while (!broken_ && !items_.empty()) {
    int flushed = PQflush(c);
    if (flushed < 0) {
      lose_connection();
      break;
    }
    read_results();
    if (broken_ || items_.empty()) break;
    short got = conn_.wait_socket(flushed == 1 ? POLLIN | POLLOUT : POLLIN);
    if ((got & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(c) == 0) {
      // What arrived before the loss (the server's last error) is still to be read.
      read_results();
      if (!items_.empty()) lose_connection();
    }
  }
  sent_since_flush_ = 0;
  return std::exchange(failure_, std::nullopt);
}

void Pipeline::begin_if_needed(std::size_t tag) {
  if (!need_begin_) return;
  need_begin_ = false;
  exec("BEGIN", {}, tag);
}

void Pipeline::after_send(bool sent, Item item) {
  if (!sent) {
    read_results();  // an error that came before the loss belongs to its own statement
    fail(item.tag, error_of(conn_.get()));
    broken_ = true;
    broken_message_ = error_of(conn_.get());
    items_.clear();
    return;
  }
  items_.push_back(std::move(item));
  if (++sent_since_flush_ >= SENDS_PER_FLUSH) {
    sent_since_flush_ = 0;
    pump();
  }
}

void Pipeline::fail(std::size_t tag, std::string message, std::string sqlstate) {
  if (!failure_) failure_ = Failure{tag, std::move(message), std::move(sqlstate)};
}

void Pipeline::lose_connection() {
  PGconn* c = conn_.get();
  broken_ = true;
  broken_message_ = error_of(c);
  // Every statement whose result had come back succeeded when the one waiting is the sync.
  if (!items_.empty() && items_.front().kind != Kind::sync) {
    fail(items_.front().tag, broken_message_);
  }
  items_.clear();
}

void Pipeline::pump() {
  PGconn* c = conn_.get();
  conn_.start_waits();
  for (;;) {
    int flushed = PQflush(c);
    if (flushed < 0) return lose_connection();
    // Read what has come back without waiting: a failure seen early stops the sender
    // early, and the server is never left blocked on a full socket.
    if (PQconsumeInput(c) == 0) {
      read_results();
      if (!items_.empty()) lose_connection();
      return;
    }
    read_results();
    if (flushed == 0 || broken_) return;
    short got = conn_.wait_socket(POLLIN | POLLOUT);
    if ((got & POLLIN) != 0 && PQconsumeInput(c) == 0) {
      read_results();
      if (!items_.empty()) lose_connection();
      return;
    }
  }
}

void Pipeline::read_results() {
  PGconn* c = conn_.get();
  while (!items_.empty() && !broken_) {
    if (PQisBusy(c)) return;
    PgResult result(PQgetResult(c));
    if (result) {
      on_result(result.get());
    } else if (head_has_result_ && items_.front().kind != Kind::sync) {
      head_has_result_ = false;  // the end marker of one statement's results
      items_.pop_front();
    } else {
      // libpq has nothing to give for a statement still waiting: the connection is gone.
      return lose_connection();
    }
  }
}

void Pipeline::on_result(PGresult* result) {
  progress::made();  // a statement of the pipeline was answered
  Item& head = items_.front();
  ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_PIPELINE_SYNC) {
    if (head.kind != Kind::sync) {
      fail(head.tag, "pipeline results out of step");
      return lose_connection();
    }
    items_.pop_front();
    head_has_result_ = false;
    return;
  }
  head_has_result_ = true;
  if (head.kind == Kind::prepare) {
    auto pending = preparing_.find(head.prepared_sql);
    if (succeeded(result) && pending != preparing_.end()) {
      conn_.prepared_.insert(preparing_.extract(pending));
    } else if (pending != preparing_.end()) {
      preparing_.erase(pending);  // sent again the next time it is needed
    }
  }
  if (succeeded(result)) {
    if (head.count_rows) {
      const char* rows = PQcmdTuples(result);
      if (*rows != '\0') affected_rows_ += std::strtoull(rows, nullptr, 10);
    }
    return;
  }
  if (status == PGRES_PIPELINE_ABORTED) {
    fail(head.tag, "skipped after an earlier failure");  // only if none is known yet
  } else {
    fail(head.tag, trimmed(PQresultErrorMessage(result)), sqlstate_of(result));
  }
}

}  // namespace store
