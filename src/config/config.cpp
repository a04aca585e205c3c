#include "config/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/log.h"

namespace config {
namespace {

Json fallback() { return Json{{"database", Json::object()}, {"svms", Json::array()}}; }

// A parse error quotes the text it last read, which may be the database password: keep the
// position and the complaint, drop the quote.
std::string without_echo(std::string message) {
  auto start = message.find("; last read: '");
  if (start == std::string::npos) return message;
  auto end = message.rfind("'; ");
  if (end != std::string::npos && end > start) {
    message.erase(start, end + 1 - start);
  } else {
    message.erase(start);
  }
  return message;
}

}  // namespace

std::optional<Json> read_config(std::string& error) {
  try {
    std::ifstream in(CONFIG_FILE, std::ios::binary);
    if (!in) {
      throw std::system_error(errno, std::generic_category(),
                              fmt::format("cannot open '{}'", CONFIG_FILE));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      throw std::system_error(errno, std::generic_category(),
                              fmt::format("cannot read '{}'", CONFIG_FILE));
    }
    return Json::parse(text.str());
  } catch (const Json::parse_error& e) {
    error = without_echo(e.what());
  } catch (const std::exception& e) {
    error = e.what();
  }
  return std::nullopt;
}

Json load_config() {
  std::string error;
  if (auto top = read_config(error)) return std::move(*top);
  logging::error(fmt::format("Error loading config file: {}", error));
  return fallback();
}

Json load_svm_config() {
  Json top = load_config();
  if (!top.is_object()) {
    throw std::runtime_error(
        fmt::format("configuration top level is a {}, not an object", top.type_name()));
  }
  auto it = top.find("svms");
  return it == top.end() ? Json::array() : *it;
}

Json get_db_params() { return db_params_of(load_config()); }

Json db_params_of(const Json& top) {
  if (!top.is_object()) {
    throw std::runtime_error(
        fmt::format("configuration top level is a {}, not an object", top.type_name()));
  }
  Json params = Json::object();
  if (auto it = top.find("database"); it != top.end()) {
    if (!it->is_object()) {
      throw std::runtime_error(
          fmt::format("\"database\" in {} is a {}, not an object", CONFIG_FILE, it->type_name()));
    }
    params = *it;
  }
  static const std::pair<const char*, const char*> defaults[] = {
      {"host", "127.0.0.1"}, {"database", "ntap_logs"}, {"user", "postgres"}, {"port", "5432"}};
  for (const auto& [key, value] : defaults) {
    auto it = params.find(key);
    if (it == params.end() || is_empty(*it)) params[key] = value;
  }
  if (auto it = params.find("password"); it != params.end() && is_empty(*it)) {
    params.erase(it);
  }
  return params;
}

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

std::string render_entry(const Json& entry) {
  return entry.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace config
