// xml2evtx: converts an ONTAP XML audit log into an EVTX file, for tests and benchmarks.
//
// Each Event below the root becomes one record, numbered from 1 (or --first-record) in file
// order, with the same element tree: the same element names, attributes and texts. Elements
// in ONTAP's audit-log namespace are written in the Windows event namespace, as the default
// namespace that the record's Event declares, the way Windows and ONTAP's own EVTX logs have
// it; elements in other namespaces keep theirs through xmlns attributes, and elements in no
// namespace are put in the namespace "urn:xml2evtx:no-namespace" (see below). Texts
// that are only blanks between elements, comments and processing instructions are left out.
// A record's written time is its event's time (that of the previous record when it has none).
//
// Damage on request (see --help) makes files that are corrupt or caught while being written.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "auditlog/event_processors.h"
#include "auditlog/event_time.h"
#include "auditlog/evtx.h"
#include "auditlog/xml.h"
#include "evtx_writer.h"

namespace {

using evtx_writer::Attribute;
using evtx_writer::Element;

constexpr std::string_view XML_NAMESPACE_URI = "http://www.w3.org/XML/1998/namespace";
// Stands for "no namespace" inside an Event: libevtx 20181227 cannot render the empty
// xmlns="" that would undeclare the default namespace (nor any empty attribute value).
constexpr std::string_view NO_NAMESPACE_URI = "urn:xml2evtx:no-namespace";

constexpr std::string_view USAGE =
    "usage: xml2evtx INPUT.xml OUTPUT.evtx [options]\n"
    "  --chunk-records N       at most N records in a chunk (default: as many as fit)\n"
    "  --first-record N        number of the first record (default 1)\n"
    "  --append                add the events to OUTPUT, a file xml2evtx wrote, after its last\n"
    "                          record (in its last chunk while they fit)\n"
    "  --filetime-system-time  write TimeCreated/@SystemTime as a FILETIME value, as Windows\n"
    "                          does, instead of as its text (when the text is a valid time)\n"
    "  --corrupt-chunk K[:header]\n"
    "                          flip bytes in chunk K (0 = first): halfway through its records,\n"
    "                          or in its header's signature; may be repeated\n"
    "  --unflushed-records K   leave the last K records out of the chunk and file headers,\n"
    "                          as a writer caught before it updated them (file marked dirty)\n"
    "  --torn-last-record      cut the last record in half (no header counts it)\n"
    "  --partial-last-chunk    end the file where the last chunk's data end\n"
    "  --summary               print {\"records\", \"first_record\", \"chunks\"} as JSON\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string input, output;
  evtx_writer::Options writer;
  bool append = false;
  bool filetime_system_time = false;
  bool summary = false;
  evtx_writer::Damage damage;
};

std::uint64_t parse_number(std::string_view option, std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    throw UsageError(fmt::format("{}: not a number: '{}'", option, text));
  }
  return v;
}

Options parse_options(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw UsageError(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(USAGE.data(), stdout);
      std::exit(0);
    } else if (arg == "--chunk-records") {
      o.writer.chunk_records = parse_number(arg, value());
    } else if (arg == "--first-record") {
      o.writer.first_record = parse_number(arg, value());
    } else if (arg == "--append") {
      o.append = true;
    } else if (arg == "--filetime-system-time") {
      o.filetime_system_time = true;
    } else if (arg == "--corrupt-chunk") {
      std::string_view v = value();
      auto kind = evtx_writer::Damage::Kind::records;
      if (v.ends_with(":header")) {
        kind = evtx_writer::Damage::Kind::header;
        v.remove_suffix(7);
      }
      o.damage.chunks.push_back({parse_number(arg, v), kind});
    } else if (arg == "--unflushed-records") {
      o.damage.unflushed_records = parse_number(arg, value());
    } else if (arg == "--torn-last-record") {
      o.damage.torn_last_record = true;
    } else if (arg == "--partial-last-chunk") {
      o.damage.partial_last_chunk = true;
    } else if (arg == "--summary") {
      o.summary = true;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      throw UsageError(fmt::format("unknown option {}", arg));
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) throw UsageError("expected INPUT.xml and OUTPUT.evtx");
  if (o.writer.first_record == 0) throw UsageError("--first-record: records count from 1");
  o.input = positional[0];
  o.output = positional[1];
  return o;
}

// Splits "uri\x01local" as the parser reports names.
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  auto sep = name.find(xml::NAMESPACE_SEPARATOR);
  if (sep == std::string_view::npos) return {{}, name};
  return {name.substr(0, sep), name.substr(sep + 1)};
}

bool only_blanks(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Builds the element tree of each Event below the root and hands it to the writer.
class Converter final : public xml::Handler {
 public:
  Converter(evtx_writer::Writer& writer, bool filetime_system_time)
      : writer_(writer), filetime_system_time_(filetime_system_time) {}

  std::uint64_t records() const { return records_; }

  void start_element(const char* name, const char** attributes) override {
    ++depth_;
    auto [uri, local] = split_name(name);
    if (depth_ == 2 && uri == auditlog::AUDIT_NAMESPACE_URI && local == "Event") {
      event_ = Element{};
      open_.assign(1, Open{&*event_, "", std::string(name), 0});
      time_path_.clear();
      time_attribute_.reset();
      start(*event_, uri, local, attributes);
      return;
    }
    if (open_.empty()) return;
    Open& parent = open_.back();
    Element& child = parent.element->children.emplace_back();
    std::size_t index = parent.element->children.size() - 1;
    open_.push_back({&child, parent.default_uri, std::string(name), index});
    start(child, uri, local, attributes);
    // The first TimeCreated of the event's own System gives the record's written time.
    if (time_path_.empty() && open_.size() == 3 && uri == auditlog::AUDIT_NAMESPACE_URI &&
        local == "TimeCreated" && open_[1].name == qualified("System")) {
      for (std::size_t i = 0; i < child.attributes.size(); ++i) {
        if (child.attributes[i].name == "SystemTime") {
          time_path_ = {open_[1].index, index};
          time_attribute_ = i;
        }
      }
    }
  }

  void end_element() override {
    --depth_;
    if (open_.empty()) return;
    Element& e = *open_.back().element;
    // Blanks between elements are layout, not content.
    if (!e.children.empty()) {
      if (only_blanks(e.text)) e.text.clear();
      for (auto& child : e.children) {
        if (only_blanks(child.tail)) child.tail.clear();
      }
    }
    open_.pop_back();
    if (open_.empty()) write_event();
  }

  void text(const char* data, std::size_t length) override {
    if (open_.empty()) return;
    Element& e = *open_.back().element;
    (e.children.empty() ? e.text : e.children.back().tail).append(data, length);
  }

 private:
  struct Open {
    Element* element;         // stays valid: siblings are added only after it closes
    std::string default_uri;  // the default namespace in the output at this element
    std::string name;         // as the parser reported it
    std::size_t index;        // in the parent's children
  };

  static std::string qualified(std::string_view local) {
    return xml::qualified_name(auditlog::AUDIT_NAMESPACE_URI, local);
  }

  // Gives `e` its name and attributes, declaring the namespaces they need in the output.
  void start(Element& e, std::string_view uri, std::string_view local, const char** attributes) {
    std::string out_uri(uri == auditlog::AUDIT_NAMESPACE_URI ? evtx::EVENT_NAMESPACE_URI
                        : uri.empty()                        ? NO_NAMESPACE_URI
                                                             : uri);
    Open& self = open_.back();
    e.name = local;
    if (out_uri != self.default_uri) {
      e.attributes.push_back({"xmlns", out_uri, std::nullopt});
      self.default_uri = out_uri;
    }
    int prefixes = 0;
    for (const char** a = attributes; *a != nullptr; a += 2) {
      auto [attr_uri, attr_local] = split_name(a[0]);
      std::string attr_name(attr_local);
      if (attr_uri == XML_NAMESPACE_URI) {
        attr_name = "xml:" + attr_name;
      } else if (!attr_uri.empty()) {
        std::string prefix = fmt::format("ns{}", ++prefixes);
        e.attributes.push_back({"xmlns:" + prefix, std::string(attr_uri), std::nullopt});
        attr_name = prefix + ":" + attr_name;
      }
      e.attributes.push_back({std::move(attr_name), a[1], std::nullopt});
    }
  }

  void write_event() {
    std::optional<std::uint64_t> written;
    if (time_attribute_) {
      Attribute& a =
          event_->children[time_path_[0]].children[time_path_[1]].attributes[*time_attribute_];
      if (auto t = auditlog::parse_event_time(a.value, zone_)) {
        written = evtx_writer::filetime_from_unix_micros(t->time_since_epoch().count());
        if (filetime_system_time_) a.filetime = written;
      }
    }
    if (written) last_written_ = *written;
    writer_.add(*event_, last_written_);
    ++records_;
    event_.reset();
  }

  evtx_writer::Writer& writer_;
  bool filetime_system_time_;
  auditlog::LocalZone zone_;
  int depth_ = 0;
  std::optional<Element> event_;
  std::vector<Open> open_;
  std::vector<std::size_t> time_path_;
  std::optional<std::size_t> time_attribute_;
  std::uint64_t last_written_ = 0;
  std::uint64_t records_ = 0;
};

int run(const Options& o) {
  auto writer = o.append ? evtx_writer::Writer::append(o.output, o.writer)
                         : evtx_writer::Writer(o.output, o.writer);
  std::uint64_t first = writer.next_record();
  Converter converter(writer, o.filetime_system_time);
  xml::Parser parser(converter);
  parser.parse_file(o.input);
  writer.finish(o.damage);
  if (o.summary) {
    std::printf("{\"records\": %llu, \"first_record\": %llu, \"chunks\": %zu}\n",
                static_cast<unsigned long long>(converter.records()),
                static_cast<unsigned long long>(first), writer.chunk_count());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_options(argc, argv));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "xml2evtx: %s\n%s", e.what(), USAGE.data());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xml2evtx: %s\n", e.what());
    return 1;
  }
}
