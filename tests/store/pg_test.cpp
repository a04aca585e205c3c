// The libpq layer against a real server: connection parameters, transactions, and waits
// that an interrupt or a connect timeout ends.
#include "store/pg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/interrupt.h"
#include "store/store.h"
#include "support/db.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

namespace {

// A TCP port on 127.0.0.1 that accepts connections into its backlog and never says a word:
// a server that does not answer.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  Json params() const {
    return {{"host", "127.0.0.1"}, {"port", port_}, {"user", "nobody"}, {"database", "none"}};
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sends SIGINT to this process after `delay`, as an operator's Ctrl-C would.
void sigint_after(std::chrono::milliseconds delay) {
  interrupt::install_handlers();
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    ::kill(::getpid(), SIGINT);
  }).detach();
}

std::string text(const store::PgResult& r, int row = 0, int column = 0) {
  return PQgetvalue(r.get(), row, column);
}

}  // namespace

TEST(PgConnection, ParametersBecomeLibpqParameters) {
  TestDatabase db;
  struct Case {
    const char* name;
    Json changes;       // merged into the database's parameters
    const char* error;  // expected what() of the DbError, or nullptr for success
  };
  const Case cases[] = {
      {"port as a JSON number",
       {{"port", std::stoi(db.config_json()["port"].get<std::string>())}},
       nullptr},
      {"numbers and booleans as text, null left out",
       {{"connect_timeout", 10}, {"keepalives", true}, {"sslmode", nullptr}},
       nullptr},
      {"client_encoding stays UTF8", {{"client_encoding", "LATIN1"}}, nullptr},
      {"unknown keyword", {{"bogus_option", "1"}}, "invalid connection option \"bogus_option\""},
      {"unknown keyword given as a number",
       {{"bogus_option", 1}},
       "invalid connection option \"bogus_option\""},
      {"bad connect_timeout",
       {{"connect_timeout", "soon"}},
       "invalid integer value \"soon\" for connection option \"connect_timeout\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json params = db.config_json();
    params.update(c.changes);
    if (c.error != nullptr) {
      try {
        store::connect(params);
        ADD_FAILURE() << "connected";
      } catch (const store::DbError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    store::PgConnection conn = store::connect(params);
    auto r = conn.exec("SELECT current_database(), current_setting('client_encoding')");
    EXPECT_EQ(text(r, 0, 0), db.name());  // "database" became dbname
    EXPECT_EQ(text(r, 0, 1), "UTF8");
  }
}

TEST(PgConnection, RefusedLoginDoesNotShowThePassword) {
  TestDatabase db;
  Json params = db.config_json();
  params["password"] = "wrong-pw-4711";
  params["user"] = "svmac_no_such_role";
  try {
    store::connect(params);
    FAIL() << "connected";
  } catch (const store::DbError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("svmac_no_such_role"), std::string::npos) << message;
    EXPECT_EQ(message.find("wrong-pw-4711"), std::string::npos) << message;
    EXPECT_NE(message.back(), '\n');
  }
}

TEST(PgConnection, EveryStatementRunsInATransaction) {
  TestDatabase db;
  store::PgConnection conn = store::connect(db.config_json());
  auto stored = [&] { return db.query("SELECT count(*) FROM audit_events")[0][0]; };
  const std::string insert = "INSERT INTO audit_events (time_created) VALUES (now())";

  EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);
  conn.exec(insert);
  EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_INTRANS);
  EXPECT_EQ(stored(), "0");  // not committed yet
  conn.commit();
  EXPECT_EQ(stored(), "1");
  EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);

  conn.exec(insert);  // a new transaction after the commit
  conn.rollback();
  EXPECT_EQ(stored(), "1");

  // A failed statement leaves the transaction refusing the rest until the rollback.
  EXPECT_THROW(conn.exec("SELECT no_such_column FROM audit_events"), store::DbError);
  EXPECT_THROW(conn.exec(insert), store::DbError);
  EXPECT_THROW(conn.commit(), store::DbError);  // COMMIT would only have rolled back
  conn.exec(insert);
  conn.commit();
  EXPECT_EQ(stored(), "2");
}

// The rows of a COPY ... TO STDOUT one at a time, in the connection's transaction; a COPY the
// server refuses, at its start or midway, throws with its SQLSTATE and leaves the connection
// usable after a rollback.
TEST(CopyOut, GivesEachRowThenEndsAndReportsTheServersRefusal) {
  TestDatabase db;
  db.query("CREATE TABLE t AS SELECT n, repeat('x', n) AS s FROM generate_series(1, 3) n");
  store::PgConnection conn = store::connect(db.config_json());
  {
    store::CopyOut copy(conn, "COPY (SELECT n, s FROM t ORDER BY n) TO STDOUT");
    std::vector<std::string> rows;
    while (std::optional<std::string_view> row = copy.next()) rows.emplace_back(*row);
    EXPECT_EQ(rows, (std::vector<std::string>{"1\tx\n", "2\txx\n", "3\txxx\n"}));
    EXPECT_FALSE(copy.next());
  }
  EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_INTRANS);

  struct Case {
    const char* sql;
    const char* sqlstate;
  };
  for (const Case& c : {Case{"COPY (SELECT no_such_column FROM t) TO STDOUT", "42703"},
                        Case{"COPY (SELECT 1 / (n - 2) FROM t ORDER BY n) TO STDOUT", "22012"}}) {
    SCOPED_TRACE(c.sql);
    try {
      store::CopyOut copy(conn, c.sql);
      while (copy.next()) {
      }
      ADD_FAILURE() << "no error";
    } catch (const store::DbError& e) {
      EXPECT_EQ(e.sqlstate(), c.sqlstate) << e.what();
    }
    conn.rollback();
    EXPECT_STREQ(PQgetvalue(conn.exec("SELECT count(*) FROM t").get(), 0, 0), "3");
  }
}

TEST(PgConnection, ConnectTimeoutEndsTheWaitForASilentServer) {
  SilentServer server;
  Json params = server.params();
  params["connect_timeout"] = 1;  // libpq makes it at least 2 seconds
  auto start = std::chrono::steady_clock::now();
  try {
    store::connect(params);
    FAIL() << "connected";
  } catch (const store::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("timeout expired"), std::string::npos) << e.what();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

TEST(PgConnectionDeathTest, InterruptEndsTheWaitOnTheServer) {
  // Without the interrupt both waits would last far longer than the test allows.
  EXPECT_EXIT(
      {
        SilentServer server;
        sigint_after(200ms);
        try {
          store::connect(server.params());
        } catch (const interrupt::Interrupted&) {
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "");

  TestDatabase db;
  EXPECT_EXIT(
      {
        store::PgConnection conn = store::connect(db.config_json());
        sigint_after(200ms);
        try {
          conn.exec("SELECT pg_sleep(60)");
        } catch (const interrupt::Interrupted&) {
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(Pipeline, ReportsTheFirstFailureAndSkipsTheRestUntilSync) {
  TestDatabase db;
  store::PgConnection conn = store::connect(db.config_json());
  const std::string insert =
      "INSERT INTO audit_events (object_name, time_created) VALUES ($1, now())";
  {
    store::Pipeline pipeline(conn);
    pipeline.exec_prepared(insert, {"a"}, 1);
    pipeline.exec_prepared(insert, {"b"}, 2);
    pipeline.exec("SELECT 1/0", {}, 3);
    pipeline.exec_prepared(insert, {"c"}, 4);
    auto failure = pipeline.sync();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->tag, 3u);
    EXPECT_EQ(failure->message, "ERROR:  division by zero");
    EXPECT_FALSE(pipeline.failed());  // sync() handed it over

    // The transaction refuses everything until it is rolled back; the prepared statement
    // outlives the failure.
    pipeline.exec_prepared(insert, {"d"}, 5);
    failure = pipeline.sync();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->tag, 5u);
    pipeline.exec("ROLLBACK", {}, 6);
    pipeline.exec_prepared(insert, {"e"}, 7);  // after BEGIN, in a new transaction
    pipeline.exec("COMMIT", {}, 8);
    EXPECT_EQ(pipeline.sync(), std::nullopt);
  }
  EXPECT_EQ(db.query("SELECT string_agg(object_name, ',') FROM audit_events")[0][0], "e");

  // A pipeline left with results unread is ended by the connection's next statement.
  {
    store::Pipeline pipeline(conn);
    pipeline.exec_prepared(insert, {"f"}, 1);
  }
  conn.rollback();
  EXPECT_EQ(PQpipelineStatus(conn.get()), PQ_PIPELINE_OFF);
  conn.exec(insert, {"g"});
  conn.commit();
  EXPECT_EQ(db.query("SELECT string_agg(object_name, ',' ORDER BY id) FROM audit_events")[0][0],
            "e,g");
}
