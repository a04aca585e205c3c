// The configuration file: the database parameters and the SVM entries. config.json in the
// working directory unless the command line names another (--config). It is read afresh at
// every call and nothing read from it is kept.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// Keeps the file's member order, so an entry can be shown as it was written.
using Json = nlohmann::ordered_json;

inline constexpr const char* CONFIG_FILE = "config.json";

// The path every read below opens: CONFIG_FILE, relative to the working directory, until
// set_config_path names another file (the command line's --config, before any work starts).
const std::string& config_path();
void set_config_path(std::string path);

// The file's top-level value, whatever its type. On any failure (missing or unreadable
// file, invalid JSON) logs ERROR "Error loading config file: {e}" and returns the fallback
// {"database": {}, "svms": []}. An interrupt while the file is opened or read goes up.
Json load_config();

// The same read without logging, for the configuration check: the file's top-level value,
// or nullopt with `error` set to the text that load_config would log.
std::optional<Json> read_config(std::string& error);

// The "svms" value of load_config(), unchanged whatever its type; an empty array when the
// member is absent. Throws std::runtime_error when the top level is not an object.
Json load_svm_config();

// The "database" object of load_config(). Defaults are filled in for "host", "database",
// "user" and "port" when missing or empty. An empty "password" is removed. Throws
// std::runtime_error when "database" is present but not an object (null included), or when
// the top level is not an object.
Json get_db_params();

// The database parameters of an already read top-level value, as get_db_params gives them;
// throws as it does.
Json db_params_of(const Json& top);

// How long a database operation may go without progress (no byte moved either way, no
// result) before it is given up: the top-level member "database_stall_timeout", in seconds,
// of an already read top-level value. Not a member of "database", whose members all go to
// libpq. DEFAULT_DATABASE_STALL_TIMEOUT when missing or null; 0 means no bound. Throws
// std::runtime_error when it is not a number of seconds from 0 to 86400 (a day), or when the
// top level is not an object.
inline constexpr std::chrono::seconds DEFAULT_DATABASE_STALL_TIMEOUT{60};
std::chrono::milliseconds database_stall_timeout_of(const Json& top);

// The same of load_config(), read afresh.
std::chrono::milliseconds database_stall_timeout();

// The SVM entries for a walk over them: load_svm_config() as an array, empty when the value
// is empty (a missing member, null, [], "", 0 ...). Throws std::runtime_error when it is
// neither empty nor an array, and what load_svm_config() throws.
Json load_svm_entries();

// What the walks over the SVM entries take from one entry.
struct SvmEntry {
  std::string svm;  // "auditlog_svm"
  Json mount;       // "auditlog_mount" as written; the mount pass reports a source of another type
  std::string log;  // "auditlog_log"; empty when read for mounting, which does not use it
  std::optional<std::string> archives;  // "auditlog_archives", a glob, when given (processing)
};

// Mounting needs "auditlog_svm" and "auditlog_mount"; processing needs "auditlog_log" too.
enum class EntryUse { mounting, processing };

// The members of `entry` that `use` needs. When one of them is missing or empty, or names a
// place it must not (see entry_fault), logs WARNING "Skipping invalid config: {entry}" and
// returns nullopt. Throws std::runtime_error when the entry is not an object, or when
// "auditlog_svm" (or, for processing, "auditlog_log") is not text.
std::optional<SvmEntry> read_svm_entry(const Json& entry, EntryUse use);

// The entries of the top-level value `top` that read_svm_entry takes for `use`, read without
// logging. Those it skips are left out. The first it throws on ends the list, as it ends the
// walks over the entries. Empty when "svms" is no array.
std::vector<SvmEntry> valid_svm_entries(const Json& top, EntryUse use);

// A member of an entry that names a place it must not, and why.
struct EntryFault {
  const char* member;
  std::string reason;
};

// The first member of `entry` whose text would lead the service out of its places, for
// `use`: "auditlog_svm" must be one plain name (its mount point a directory of the mount
// base) or a plain absolute path that is no system directory (see is_system_directory);
// "auditlog_log" must name a file inside the mount point
// when relative, and is read where it points when absolute; "auditlog_archives" must stay in
// the log's directory. No
// ".." component and no control character anywhere. Nullopt when all is well. Symbolic
// links inside the share are not looked at: the share's layout is the SVM's.
std::optional<EntryFault> entry_fault(const SvmEntry& entry, EntryUse use);

// True for an absolute path (plain, as is_plain_absolute has it) over which a mount would hide
// what the system needs: "/" and the top-level directories of the file-system hierarchy,
// /mnt (every other SVM's mount point) and the standard directories of /var; and anything
// inside /usr, /etc, /boot, /bin, /sbin, /lib*, /proc, /sys, /dev and /run, which belong
// to the system or the kernel. Paths inside /home, /opt, /srv, /tmp, /var/lib ... are not.
bool is_system_directory(std::string_view path);

// True for a JSON value that counts as false: null, false, 0 in any notation, "", [] or {}.
bool is_empty(const Json& value);

// An entry as compact JSON in the file's member order, for "Skipping invalid config: {config}".
std::string render_entry(const Json& entry);

}  // namespace config
