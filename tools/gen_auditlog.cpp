// gen-auditlog: writes one synthetic ONTAP audit-log file, for tests, benchmarks and demos.
//
// The file has the layout that ONTAP SVMs write for native NAS auditing: an XML declaration,
// the root <Events> in the audit-log namespace, then one <Event> per line with strictly
// increasing TimeCreated/@SystemTime, and the closing </Events>. The nine stored event IDs
// carry the Data items that the collector reads plus some that it ignores; other IDs are
// mixed in. The same options and seed give the same bytes. --append adds events to a file
// that the tool wrote before, in one write that replaces the closing tag, so a reader that
// opens the file between two appends always finds a complete document.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "audit_file.h"
#include "audit_time.h"
#include "gen_events.h"
#include "gen_options.h"

namespace gen {
namespace {

constexpr std::string_view XML_DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view DOCTYPE =
    "<!DOCTYPE Events [\n  <!ENTITY vol1 \"vol1\">\n"
    "  <!ENTITY ent_name \"entity&#x2D;named &amp; expanded\">\n]>\n";
constexpr std::string_view CLOSING = "</Events>\n";
constexpr std::string_view DEFAULT_START = "2026-01-01T00:00:00Z";

struct Counts {
  std::uint64_t written = 0, stored = 0;
};

// "stored": into a table without event_data; "stored_every_event": into one with it.
struct Summary {
  std::map<std::string, Counts, std::less<>> by_id;
  std::uint64_t events = 0, stored = 0, stored_every_event = 0, bytes = 0;
  std::optional<Micros> first, last;
};

std::string summary_json(const Summary& s) {
  std::string ids;
  for (const auto& [id, c] : s.by_id) {
    if (!ids.empty()) ids += ", ";
    ids += fmt::format("\"{}\": {{\"written\": {}, \"stored\": {}}}", id, c.written, c.stored);
  }
  auto time = [](const std::optional<Micros>& t) {
    return t ? fmt::format("\"{}\"", format_time(*t)) : std::string("null");
  };
  return fmt::format(
      "{{\"events\": {}, \"stored\": {}, \"stored_every_event\": {}, \"bytes\": {}, "
      "\"first_time\": {}, \"last_time\": {}, \"by_id\": {{{}}}}}\n",
      s.events, s.stored, s.stored_every_event, s.bytes, time(s.first), time(s.last), ids);
}

int run(const Options& o) {
  Micros t;
  if (o.start && *o.start == "now") {
    t = now_micros();
  } else {
    auto parsed = parse_time(o.start.value_or(std::string(DEFAULT_START)));
    if (!parsed || *parsed > LATEST_TIME) {
      throw UsageError(fmt::format("--start: not an ISO 8601 date-time: '{}'", *o.start));
    }
    t = *parsed;
  }

  AuditFile out = o.append ? AuditFile::append_to(o.output) : AuditFile::create(o.output);
  std::uint64_t event_seed = o.seed;
  if (auto last = out.last_time()) {
    if (!o.start || t <= *last) t = *last + o.step_us;
    // Same pools (same SVM identity and users), but not the same events as the last append.
    event_seed ^= std::uint64_t(*last) * 0x9e3779b97f4a7c15ULL;
  }

  // A new file carries the DTD subset only when tricky events may refer to its entities; an
  // appended file keeps what it has.
  bool with_dtd = out.is_new() ? o.tricky > 0 : out.entities_defined();
  Generator gen(o, o.seed, event_seed, with_dtd);

  std::string buf;
  std::uint64_t file_bytes = out.kept_bytes();
  std::uint64_t flushed = 0;
  if (out.is_new()) {
    buf += XML_DECL;
    if (with_dtd) buf += DOCTYPE;
    buf += "<Events xmlns=\"";
    buf += NAMESPACE_URI;
    buf += "\">\n";
  }
  std::uint64_t limit_events = o.size_mb && !o.events_given ? UINT64_MAX : o.events;
  // Below 2^64 by the bound on --size-mb, so the conversion is defined.
  std::uint64_t limit_bytes =
      o.size_mb ? static_cast<std::uint64_t>(*o.size_mb * 1024 * 1024) : UINT64_MAX;

  Summary s;
  // A file written as it grows goes out in chunks; an append waits for its one write.
  constexpr std::size_t CHUNK = 4 << 20;
  while (s.events < limit_events && file_bytes + flushed + buf.size() < limit_bytes) {
    // t and the step are both bounded, so neither this test nor the sum can overflow.
    if (t > LATEST_TIME) throw UsageError("the events would run past the year 9999");
    Micros tt = t + (o.jitter ? gen.jitter(o.step_us) : 0);
    t += o.step_us;
    std::string_view id = gen.pick_id();
    gen::Generator::Stored stored = gen.append_event(buf, id, tt);
    auto it = s.by_id.find(id);
    if (it == s.by_id.end()) it = s.by_id.emplace(std::string(id), Counts{}).first;
    ++it->second.written;
    it->second.stored += stored.mapped;
    s.stored += stored.mapped;
    s.stored_every_event += stored.every_event;
    ++s.events;
    if (!s.first) s.first = tt;
    s.last = tt;
    if (out.writes_as_it_grows() && buf.size() >= CHUNK) {
      out.write(buf);
      flushed += buf.size();
      buf.clear();
    }
  }
  buf += CLOSING;
  out.finish(buf);
  flushed += buf.size();
  s.bytes = file_bytes + flushed;

  if (o.summary) {
    std::string text = summary_json(s);
    if (*o.summary == "-") {
      std::fwrite(text.data(), 1, text.size(), stderr);
    } else {
      AuditFile::create(*o.summary).finish(text);
    }
  }
  return 0;
}

}  // namespace
}  // namespace gen
int main(int argc, char** argv) {
  try {
    return gen::run(gen::parse_options(argc, argv));
  } catch (const gen::UsageError& e) {
    std::fprintf(stderr, "gen-auditlog: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gen-auditlog: %s\n", e.what());
    return 1;
  }
}
