// The configuration file config.json in the working directory: the database parameters and
// the SVM entries. It is read afresh at every call and nothing read from it is kept.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace config {

// Keeps the file's member order, so an entry can be shown as it was written.
using Json = nlohmann::ordered_json;

inline constexpr const char* CONFIG_FILE = "config.json";

// The file's top-level value, whatever its type. On any failure (missing or unreadable
// file, invalid JSON) logs ERROR "Error loading config file: {e}" and returns the fallback
// {"database": {}, "svms": []}.
Json load_config();

// The same read without logging, for the configuration check: the file's top-level value,
// or nullopt with `error` set to the text that load_config would log.
std::optional<Json> read_config(std::string& error);

// The "svms" value of load_config(), unchanged whatever its type; an empty array when the
// member is absent. Throws (Json's type_error) when the top level is not an object.
Json load_svm_config();

// The "database" object of load_config() with the defaults filled in for "host",
// "database", "user" and "port" when missing or empty, and an empty "password" removed.
// Throws std::runtime_error when "database" is present but not an object (null included),
// and Json's type_error when the top level is not an object.
Json get_db_params();

// The database parameters of an already read top-level value, as get_db_params gives them;
// throws as it does.
Json db_params_of(const Json& top);

// True for a JSON value that counts as false: null, false, 0 in any notation, "", [] or {}.
bool is_empty(const Json& value);

// An entry as compact JSON in the file's member order, for "Skipping invalid config: {config}".
std::string render_entry(const Json& entry);

}  // namespace config
