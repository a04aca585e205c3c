#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/interrupt.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/posix.h"

namespace config {
namespace {

// Set once by the command line before any work starts; read by every load.
std::string& path_setting() {
  static std::string path = CONFIG_FILE;
  return path;
}

// Mounting over one of these hides what the system or the other SVMs need.
constexpr std::string_view SYSTEM_DIRECTORIES[] = {
    "/home",     "/media",       "/mnt",       "/opt",       "/root",      "/srv",      "/tmp",
    "/var",      "/var/backups", "/var/cache", "/var/lib",   "/var/local", "/var/lock", "/var/log",
    "/var/mail", "/var/opt",     "/var/run",   "/var/spool", "/var/tmp"};
// Trees that belong wholly to the system or the kernel (and every /lib*, looked at below):
// no share has a place inside them.
constexpr std::string_view SYSTEM_TREES[] = {"/bin", "/boot", "/dev", "/etc", "/proc",
                                             "/run", "/sbin", "/sys", "/usr"};

Json fallback() { return Json{{"database", Json::object()}, {"svms", Json::array()}}; }

// The whole file at `path`. Opening or reading it waits for nothing but the file system
// (or a FIFO's writer), so an interrupt ends the wait.
std::string read_text(const char* path) {
  posix::Fd fd;
  for (;;) {
    int raw = ::open(path, O_RDONLY | O_CLOEXEC);
    if (raw >= 0) {
      fd = posix::Fd(raw);
      break;
    }
    if (errno != EINTR) posix::throw_errno("cannot open", path);
    interrupt::throw_if_interrupted();
  }
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno == EINTR) {
      interrupt::throw_if_interrupted();
    } else {
      posix::throw_errno("cannot read", path);
    }
  }
}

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

// load_config(), which must be an object for any member to be read.
Json load_object() {
  Json top = load_config();
  if (!top.is_object()) {
    throw std::runtime_error(
        fmt::format("configuration top level is a {}, not an object", top.type_name()));
  }
  return top;
}

// The member `key` of an SVM entry, or nullptr when it is missing or empty.
const Json* member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() || is_empty(*it) ? nullptr : &*it;
}

// Names and paths must be text; anything else is a broken configuration.
const std::string& text(const Json& value, const char* key) {
  if (!value.is_string()) {
    throw std::runtime_error(
        fmt::format("\"{}\" is a {}, not text: {}", key, value.type_name(), render_entry(value)));
  }
  return value.get_ref<const std::string&>();
}

}  // namespace

std::optional<Json> read_config(std::string& error) {
  try {
    return Json::parse(read_text(config_path().c_str()));
  } catch (const Json::parse_error& e) {
    error = without_echo(e.what());
  } catch (const std::exception& e) {
    error = e.what();
  }
  return std::nullopt;
}

const std::string& config_path() { return path_setting(); }

void set_config_path(std::string path) { path_setting() = std::move(path); }

Json load_config() {
  std::string error;
  if (auto top = read_config(error)) return std::move(*top);
  logging::error(fmt::format("Error loading config file: {}", logging::error_text(error)));
  return fallback();
}

Json load_svm_config() {
  Json top = load_object();
  auto it = top.find("svms");
  return it == top.end() ? Json::array() : *it;
}

Json get_db_params() { return db_params_of(load_object()); }

Json db_params_of(const Json& top) {
  if (!top.is_object()) {
    throw std::runtime_error(
        fmt::format("configuration top level is a {}, not an object", top.type_name()));
  }
  Json params = Json::object();
  if (auto it = top.find("database"); it != top.end()) {
    if (!it->is_object()) {
      throw std::runtime_error(
          fmt::format("\"database\" in {} is a {}, not an object", config_path(), it->type_name()));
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

std::chrono::milliseconds database_stall_timeout_of(const Json& top) {
  if (!top.is_object()) {
    throw std::runtime_error(
        fmt::format("configuration top level is a {}, not an object", top.type_name()));
  }
  auto it = top.find("database_stall_timeout");
  if (it == top.end() || it->is_null()) return DEFAULT_DATABASE_STALL_TIMEOUT;
  // A day is far beyond any wait worth making; the bound keeps the conversion exact.
  constexpr double MOST = 86400;
  if (!it->is_number() || !(it->get<double>() >= 0 && it->get<double>() <= MOST)) {
    throw std::runtime_error(
        fmt::format("\"database_stall_timeout\" in {} is {}, not a number of seconds from 0 to {}",
                    config_path(), it->dump(), MOST));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(it->get<double>() * 1000));
}

std::chrono::milliseconds database_stall_timeout() {
  return database_stall_timeout_of(load_object());
}

Json load_svm_entries() {
  Json svms = load_svm_config();
  if (is_empty(svms)) return Json::array();
  if (!svms.is_array()) {
    throw std::runtime_error(
        fmt::format("\"svms\" in {} is a {}, not an array", config_path(), svms.type_name()));
  }
  return svms;
}

namespace {

// The entry as read_svm_entry takes it, or nullopt where it would skip it; nothing logged.
// Throws as read_svm_entry does.
std::optional<SvmEntry> entry_of(const Json& entry, EntryUse use) {
  if (!entry.is_object()) {
    throw std::runtime_error(
        fmt::format("SVM entry {} is a {}, not an object", render_entry(entry), entry.type_name()));
  }
  const Json* svm = member(entry, "auditlog_svm");
  const Json* mount = member(entry, "auditlog_mount");
  const Json* log = use == EntryUse::processing ? member(entry, "auditlog_log") : nullptr;
  if (svm == nullptr || mount == nullptr || (use == EntryUse::processing && log == nullptr)) {
    return std::nullopt;
  }
  SvmEntry out{text(*svm, "auditlog_svm"), *mount, {}, {}};
  if (log != nullptr) out.log = text(*log, "auditlog_log");
  if (use == EntryUse::processing) {
    if (const Json* archives = member(entry, "auditlog_archives")) {
      out.archives = text(*archives, "auditlog_archives");
    }
  }
  if (entry_fault(out, use)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<SvmEntry> read_svm_entry(const Json& entry, EntryUse use) {
  std::optional<SvmEntry> out = entry_of(entry, use);
  if (!out) {
    logging::warning(
        fmt::format("Skipping invalid config: {}", logging::escaped(render_entry(entry))));
  }
  return out;
}

std::vector<SvmEntry> valid_svm_entries(const Json& top, EntryUse use) {
  std::vector<SvmEntry> valid;
  auto svms = top.is_object() ? top.find("svms") : top.end();
  if (svms == top.end() || !svms->is_array()) return valid;
  try {
    for (const Json& item : *svms) {
      if (auto entry = entry_of(item, use)) valid.push_back(std::move(*entry));
    }
  } catch (const std::runtime_error&) {
    // The walks over the entries stop at this one, and so does this.
  }
  return valid;
}

std::optional<EntryFault> entry_fault(const SvmEntry& entry, EntryUse use) {
  const bool absolute = entry.svm.starts_with('/');
  if (absolute ? !paths::is_plain_absolute(entry.svm) : !paths::is_plain_name(entry.svm)) {
    return EntryFault{"auditlog_svm",
                      "must be one plain name (no \"/\", \"..\" or control character) or a "
                      "plain absolute path"};
  }
  if (absolute && is_system_directory(entry.svm)) {
    return EntryFault{"auditlog_svm",
                      "is a system directory: a share mounted there would hide the system's "
                      "files"};
  }
  if (use == EntryUse::mounting) return std::nullopt;
  const std::string mount_point = paths::path_join(paths::MOUNT_BASE_DIR, entry.svm);
  // An absolute log is read where it points, as the path join has it.
  if (!paths::is_inside(entry.log.starts_with('/') ? "/" : mount_point, entry.log)) {
    return EntryFault{"auditlog_log",
                      fmt::format("must name a file inside the mount point {}, or an absolute "
                                  "path (no \"..\" or control character)",
                                  logging::escaped(mount_point))};
  }
  if (entry.archives && !paths::stays_below(*entry.archives)) {
    return EntryFault{"auditlog_archives",
                      "must stay in the log's directory (no \"..\" or control character)"};
  }
  return std::nullopt;
}

bool is_system_directory(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return true;
  for (std::string_view dir : SYSTEM_DIRECTORIES) {
    if (path == dir) return true;
  }
  // The first component: "/lib64/x" -> "/lib64"; every /lib* is the system's.
  std::string_view top = path.substr(0, path.find('/', 1));
  if (top.starts_with("/lib")) return true;
  for (std::string_view tree : SYSTEM_TREES) {
    if (top == tree) return true;
  }
  return false;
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
