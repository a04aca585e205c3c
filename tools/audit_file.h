// Where gen-auditlog writes its document: a new file (or standard output), written as it
// grows, or a file that it wrote before, to which new events are added in place: one write
// puts them, and a new closing tag, over the old closing tag, so that a reader opening the
// file between two appends always finds a complete document.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audit_time.h"
#include "common/posix.h"

namespace gen {

class AuditFile {
 public:
  // A new document at `path`, "-" for standard output. Throws std::system_error when the
  // file cannot be created.
  static AuditFile create(const std::string& path);
  // The document at `path` for events to be added to; created when missing. Throws
  // std::runtime_error when the file holds something else than a document this tool wrote
  // (an XML declaration and <Events> at its head, </Events> and white space at its end),
  // std::system_error when it cannot be opened or read.
  static AuditFile append_to(const std::string& path);

  // True when there is no document yet: the caller writes its head first.
  bool is_new() const { return !existing_; }
  // The time of the document's last event; nullopt when it has none (or is new).
  std::optional<Micros> last_time() const;
  // Whether the document's internal subset defines the entities of tricky events.
  bool entities_defined() const;
  // The bytes of the document that stay: everything before its closing tag.
  std::uint64_t kept_bytes() const;

  // A new document may be written as it grows; additions to an existing one (or to a file
  // created for --append) wait for finish(), which writes them in one go.
  bool writes_as_it_grows() const { return !appending_; }
  // Writes `text` at the end of a document that writes_as_it_grows().
  void write(std::string_view text);
  // Writes the rest of the document, its closing tag included; an addition replaces the old
  // closing tag and whatever followed it.
  void finish(std::string_view rest);

 private:
  struct Existing {
    off_t closing_offset = 0;  // where "</Events>" begins
    off_t size = 0;
    std::optional<Micros> last_time;
    bool entities_defined = false;
  };

  AuditFile(posix::Fd owned, int fd, bool appending, std::string path)
      : owned_(std::move(owned)), fd_(fd), appending_(appending), path_(std::move(path)) {}
  static Existing inspect(int fd, const std::string& path);

  posix::Fd owned_;  // nothing for standard output
  int fd_;
  bool appending_;
  std::string path_;  // for messages
  std::optional<Existing> existing_;
};

}  // namespace gen
