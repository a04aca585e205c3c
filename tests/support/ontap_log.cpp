/*
 * Plays the writer of an XML audit log directly on the bytes of the active file. next_event
 * formats one event and notes its id in written_, and write_before_end lays the text over the
 * closing tag. The ids are noted as events are made, not read back from the file, so rotation,
 * truncation and rewriting leave written_ alone. append_partial parks the missing half and its id
 * in members until finish_partial puts them in place.
 */
#include "support/ontap_log.h"

#include <date/date.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "support/support.h"

namespace testing_support {

namespace {

constexpr const char* HEADER =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
constexpr std::string_view CLOSING = "</Events>\n";

// A log with no event yet: its header and its closing tag.
std::string empty_log() {
  std::string text = HEADER;
  text += CLOSING;
  return text;
}

}  // namespace

OntapLog::OntapLog(std::filesystem::path dir, std::string prefix)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      active_(dir_ / (prefix_ + "_last.xml")),
      time_(date::sys_days{date::year{2026} / 12 / 1} + std::chrono::hours{8}) {
  std::filesystem::create_directories(dir_);
}

std::string OntapLog::next_event(bool late, bool damaged) {
  std::string id = fmt::format("e{}", next_id_++);
  // A damaged event still uses up its number: good, damaged, good gives e1 and e3 in written_,
  // with e2 absent.
  if (!damaged) written_.push_back(id);
  time_ += std::chrono::milliseconds{1};
  auto at = late ? time_ - std::chrono::hours{1} : time_;
  // The byte 0xff occurs in no valid UTF-8 text, while c3 a9 is a valid two-byte character. The
  // time has microsecond precision, so the first event reads 2026-12-01T08:00:00.001000Z.
  return fmt::format(
      "<Event><System><Provider Name=\"NetApp-Security-Auditing\"/><EventID>4663</EventID>"
      "<EventName>Get Object Attributes</EventName><Version>1</Version><Source>CIFS</Source>"
      "<Level>0</Level><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords>"
      "<Result>Audit Success</Result><TimeCreated SystemTime=\"{}Z\"/><Correlation/>"
      "<Channel>Security</Channel><Computer>node1/svm1</Computer><Security/></System>"
      "<EventData><Data Name=\"SubjectUserName\">{}</Data><Data Name=\"ObjectType\">File</Data>"
      "<Data Name=\"ObjectName\">{}</Data><Data Name=\"InformationRequested\">File Type"
      "</Data></EventData></Event>\n",
      date::format("%FT%T", at), damaged ? "bad\xff" : "us\xc3\xa9r\\x", id);
}

void OntapLog::ensure_active() {
  if (!std::filesystem::exists(active_)) write_file(active_, empty_log());
}

void OntapLog::write_before_end(const std::string& bytes, bool close) {
  ensure_active();
  std::string content = read_file(active_);
  std::size_t end = content.rfind(CLOSING);
  // The tag counts only when it is the very end of the file. Otherwise, as after a torn event, the
  // new bytes go after everything already there.
  if (end == std::string::npos || end + CLOSING.size() != content.size()) end = content.size();
  // In place, as ONTAP does: the same inode, the closing tag overwritten.
  int fd = ::open(active_.c_str(), O_WRONLY);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), active_.string());
  std::string tail = bytes + (close ? std::string(CLOSING) : std::string());
  // The cut after the write matters when the new tail is shorter than the tag it overwrites, which
  // would otherwise leave its last bytes behind.
  bool ok = ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(end)) ==
                static_cast<ssize_t>(tail.size()) &&
            ::ftruncate(fd, static_cast<off_t>(end + tail.size())) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + active_.string());
}

void OntapLog::append(int n, bool late) {
  std::string bytes;
  for (int i = 0; i < n; ++i) bytes += next_event(late);
  write_before_end(bytes);
}

void OntapLog::append_same_instant() {
  time_ -= std::chrono::milliseconds{1};  // next_event steps it forward again
  write_before_end(next_event(false));
}

void OntapLog::append_partial() {
  std::string event = next_event(false);
  partial_id_ = written_.back();  // not readable until it is finished
  written_.pop_back();
  std::size_t half = event.size() / 2;
  partial_rest_ = event.substr(half);
  write_before_end(event.substr(0, half), false);
}

void OntapLog::finish_partial() {
  // Relies on the file still ending with the first half, so nothing may be appended between
  // append_partial and this call.
  std::string content = read_file(active_);
  write_file(active_, content + partial_rest_ + std::string(CLOSING));
  partial_rest_.clear();
  written_.push_back(partial_id_);
}

void OntapLog::append_damaged(int good_after) {
  std::string bytes = next_event(false, true);
  for (int i = 0; i < good_after; ++i) bytes += next_event(false);
  write_before_end(bytes);
}

std::uint64_t OntapLog::append_torn(int good_after) {
  std::string torn = next_event(false, true);
  // Keeps the opening Event tag and the whole System element, so the next good event starts inside
  // an Event that was never closed.
  torn.resize(torn.find("</System>") + std::string_view("</System>").size());
  std::string bytes = torn;
  for (int i = 0; i < good_after; ++i) bytes += next_event(false);
  write_before_end(bytes, false);
  // No closing tag was written, so `bytes` is the end of the file: a 1200-byte file with 1000
  // bytes just added gives offset 200.
  return std::filesystem::file_size(active_) - bytes.size();
}

std::string OntapLog::next_archive() {
  ++archives_;
  // The minute wraps but the counter does not: archive 61 is named with T08-01-00 and 0000000061,
  // distinct from archive 1.
  return (dir_ /
          fmt::format("{}_D2026-12-01-T08-{:02}-00_{:010}.xml", prefix_, archives_ % 60, archives_))
      .string();
}

void OntapLog::rotate() {
  ensure_active();
  std::filesystem::rename(active_, next_archive());
  write_file(active_, empty_log());
}

void OntapLog::copy_truncate() {
  ensure_active();
  std::filesystem::copy_file(active_, next_archive());
  // Opening with trunc empties the existing file, so the path keeps its inode, unlike in rotate().
  std::ofstream(active_, std::ios::trunc) << HEADER << CLOSING;
}

void OntapLog::rewrite(int n) {
  ensure_active();
  std::string content = read_file(active_);
  std::size_t end = content.rfind(CLOSING);
  if (end != std::string::npos) content.resize(end);
  for (int i = 0; i < n; ++i) content += next_event(false);
  // Renaming a finished file over the old one gives the path its new inode in one step, so a
  // reader opening it finds the old content or the new, not a half-written file.
  std::filesystem::path fresh = active_.string() + ".new";
  write_file(fresh, content + std::string(CLOSING));
  std::filesystem::rename(fresh, active_);
}

}  // namespace testing_support
