#include "mounts/mounts.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/utf8.h"

namespace mounts {
namespace {

using config::Json;

// A value as it appears in the messages: text as written, anything else as compact JSON.
std::string shown(const Json& value) {
  return logging::escaped(value.is_string() ? value.get<std::string>()
                                            : config::render_entry(value));
}

// Offset of the first byte that does not begin a well-formed UTF-8 sequence, or npos when
// all of `text` is well-formed. Overlong forms, surrogates and code points beyond U+10FFFF
// count as not well-formed.
size_t invalid_utf8_at(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t code_point;
    size_t length = utf8::sequence(text.substr(i), code_point);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

// The service reads a command's output as text in a UTF-8 locale; bytes that are not text
// there make the run fail rather than reach the log half-decoded.
void require_text(std::string_view output, std::string_view stream) {
  size_t at = invalid_utf8_at(output);
  if (at != std::string_view::npos) {
    throw std::runtime_error(
        fmt::format("{} of mount is not valid UTF-8 (byte 0x{:02x} at offset {})", stream,
                    static_cast<unsigned char>(output[at]), at));
  }
}

std::string_view strip(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) + 1 - first);
}

// mkdir -p with the default mode (0777 less the umask); an existing directory is no error.
void make_directories(const std::string& path) {
  // The path would be cut short at the NUL and another directory made.
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument("mount point holds a NUL character");
  }
  std::filesystem::create_directories(path);  // throws filesystem_error, a system_error
}

}  // namespace

std::string mount_point_for(std::string_view auditlog_svm) {
  return paths::path_join(MOUNT_BASE_DIR, auditlog_svm);
}

bool is_mount_point_mounted(const std::string& mount_point, bool* findmnt_missing) {
  process::Result result;
  try {
    result = process::run({"findmnt", "-n", "-m", mount_point}, process::Output::discard);
  } catch (const std::system_error& e) {
    // Only a missing command is absorbed; one that cannot be run is the caller's.
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    logging::error("`findmnt` command not found. Please ensure it's installed and in the PATH.");
    if (findmnt_missing != nullptr) *findmnt_missing = true;
    return false;
  }
  if (result.exit_status == 0) {
    logging::debug(fmt::format("Mount point {} is mounted.", mount_point));
    return true;
  }
  logging::debug(fmt::format("Mount point {} is NOT mounted (findmnt failed).", mount_point));
  return false;
}

bool create_mount_point(const Json& source, const std::string& mount_point) {
  const std::string point = logging::escaped(mount_point);
  try {
    if (!paths::path_exists(mount_point)) {
      logging::info(fmt::format("Mount point directory {} does not exist. Creating...", point));
      make_directories(mount_point);
    } else {
      logging::debug(fmt::format("Mount point directory {} already exists.", point));
    }

    const std::string source_text = shown(source);
    logging::info(fmt::format("Attempting to mount {} to {}...", source_text, point));
    if (!source.is_string()) {
      throw std::invalid_argument(
          fmt::format("mount source must be text, not {} {}", source.type_name(), source_text));
    }
    // "--" keeps a source that begins with "-" from being read as an option.
    process::Result result =
        process::run({"mount", "--", source.get_ref<const std::string&>(), mount_point},
                     process::Output::capture);
    require_text(result.out, "standard output");
    require_text(result.err, "standard error");

    if (result.exit_status == 0) {
      logging::info(fmt::format("Successfully mounted {} to {}", source_text, point));
      return true;
    }
    logging::error(fmt::format("Error mounting {} to {}: {}", source_text, point,
                               logging::error_text(strip(result.err))));
    if (result.err.find("already mounted") != std::string::npos) {
      logging::warning(fmt::format(
          "{} might already be mounted at {} despite initial check failure. Assuming mounted.",
          source_text, point));
      return true;
    }
    return false;
  } catch (const std::system_error& e) {
    // ENOENT from spawning means mount is not on the search path.
    if (e.code() == std::errc::no_such_file_or_directory) {
      logging::error("`mount` command not found. Please ensure it's installed and in the PATH.");
    } else {
      logging::error(
          fmt::format("Error creating directory {}: {}", point, logging::error_text(e.what())));
    }
    return false;
  } catch (const std::exception& e) {
    logging::error_with_traceback(fmt::format("Unexpected error during mount creation for {}: {}",
                                              point, logging::error_text(e.what())));
    return false;
  }
}

std::size_t check_and_manage_mounts(MountPoints* found_mounted, MountResults* results) {
  Json svms = config::load_svm_entries();
  if (svms.empty()) {
    logging::error("No configurations found in config file");
    return 0;
  }
  std::size_t errors = 0;
  logging::info(fmt::format("- Checking mount status for {} configurations", svms.size()));

  for (const Json& item : svms) {
    auto entry = config::read_svm_entry(item, config::EntryUse::mounting);
    if (!entry) continue;
    std::string mount_point = mount_point_for(entry->svm);
    bool findmnt_missing = false;
    MountResult result{entry->svm, true, 0};
    if (is_mount_point_mounted(mount_point, &findmnt_missing)) {
      if (found_mounted != nullptr) found_mounted->insert(mount_point);
    } else {
      if (findmnt_missing) ++result.errors;
      // Only counted: the processing run tests the mount again for itself.
      logging::info(fmt::format("Attempting to mount {} to {}", shown(entry->mount),
                                logging::escaped(mount_point)));
      result.mounted = create_mount_point(entry->mount, mount_point);
      if (!result.mounted) ++result.errors;
    }
    errors += result.errors;
    if (results != nullptr) results->push_back(std::move(result));
  }
  return errors;
}

std::size_t scheduled_mount_check(MountPoints* found_mounted, MountResults* results) {
  logging::info(logging::SEPARATOR);
  logging::info("[PRE-CONFIG] Running scheduled mount check...");
  std::size_t errors = check_and_manage_mounts(found_mounted, results);
  logging::info("- Mount check completed");
  return errors;
}

}  // namespace mounts
