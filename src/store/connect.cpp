// Opening a connection: the configuration's parameters, and bounds on every wait.
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "store/store.h"

namespace store {

namespace {

// A database parameter as libpq takes it:
// - text as it stands, numbers in decimal;
// - booleans as 1 or 0, since libpq's switches are integers;
// - arrays and objects as their JSON text;
// - null leaves the parameter out.
std::optional<std::string> parameter_text(const config::Json& value) {
  switch (value.type()) {
    case config::Json::value_t::null:
      return std::nullopt;
    case config::Json::value_t::string:
      return value.get<std::string>();
    case config::Json::value_t::boolean:
      return value.get<bool>() ? "1" : "0";
    default:
      return value.dump();
  }
}

// A server or a network may vanish without closing the connection: a host switched off, a
// firewall that drops everything. A wait on it would then never end. The server would keep
// the session, with its entry lock, for hours.
// - TCP keepalives end an idle connection whose peer is gone.
// - tcp_user_timeout ends one whose sent data is never acknowledged.
// libpq applies them to TCP connections only. The configuration may set each of them.
constexpr std::pair<const char*, const char*> LIVENESS_DEFAULTS[] = {
    {"keepalives", "1"},           {"keepalives_idle", "30"},  // seconds
    {"keepalives_interval", "10"},                             // seconds
    {"keepalives_count", "3"},                                 //
    {"tcp_user_timeout", "60000"},                             // milliseconds
};

// The server's side of the same. Its session ends within as long once this client is gone,
// and releases its entry lock. So the next cycle, of this or another instance, can read the
// entry. The session takes the client's values, as configured.
const std::string SERVER_LIVENESS =
    "SELECT set_config('tcp_keepalives_idle', $1, false),"
    " set_config('tcp_keepalives_interval', $2, false),"
    " set_config('tcp_keepalives_count', $3, false),"
    " set_config('tcp_user_timeout', $4, false)";

void bound_server_waits(PgConnection& conn) {
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfo(conn.get()),
                                                                         PQconninfoFree);
  std::array<std::string, 4> values;
  const std::array<std::string_view, 4> keywords = {"keepalives_idle", "keepalives_interval",
                                                    "keepalives_count", "tcp_user_timeout"};
  for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      if (keywords[i] == o->keyword && o->val != nullptr) values[i] = o->val;
    }
  }
  Params params;
  for (std::string& value : values) {
    if (value.empty()) value = "0";  // the server's own default
    params.push_back(value.c_str());
  }
  conn.exec(SERVER_LIVENESS, params);
  conn.commit();
}

}  // namespace

PgConnection connect(const config::Json& params, std::chrono::milliseconds stall_timeout) {
  if (!params.is_object()) {
    throw std::invalid_argument("the database parameters are not a JSON object");
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("fallback_application_name", "svm-audit-collector");
  // Before the configuration's own members, which win over them.
  for (const auto& [keyword, value] : LIVENESS_DEFAULTS) pairs.emplace_back(keyword, value);
  for (const auto& [key, value] : params.items()) {
    auto text = parameter_text(value);
    if (text) pairs.emplace_back(key == "database" ? "dbname" : key, std::move(*text));
  }
  // Last, so that it wins: the rows hold UTF-8 whatever the configuration says.
  pairs.emplace_back("client_encoding", "UTF8");
  PgConnection conn = PgConnection::open(pairs);
  conn.set_stall_limit(stall_timeout);
  bound_server_waits(conn);
  return conn;
}

}  // namespace store
