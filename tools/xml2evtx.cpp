// xml2evtx: converts an ONTAP XML audit log into an EVTX file, for tests and benchmarks.
//
// Each Event below the root becomes one record, numbered from 1 (or --first-record) in file
// order, with the same element tree: the same element names, attributes and texts. By
// default (--namespaces windows) only Events in ONTAP's audit-log namespace are taken, and
// elements in that namespace are written in the Windows event namespace, as the default
// namespace that the record's Event declares, the way Windows and ONTAP's own EVTX logs have
// it; elements in other namespaces keep theirs through xmlns attributes, and elements in no
// namespace are put in the namespace "urn:xml2evtx:no-namespace" (see below). With
// --namespaces keep, Events in ONTAP's namespace or in none are taken and every element keeps
// its namespace (xmlns="" where it leaves a default one). Attributes in a namespace get the
// prefixes ns1, ns2, ... of their element ("xml:" for the XML namespace). Texts that are only
// blanks between elements, comments and processing instructions are left out. A record's
// written time is its event's time, when that has a UTC offset (else that of the previous
// record).
//
// By default (--windows-types) the values are typed as Windows types them (see
// evtx_writer::Options; --untyped writes every value as a string), and
// the members of System that Windows always has in its template but the event lacks
// (EventID/@Qualifiers, Version, Level, Task, Opcode, Keywords, Correlation/@ActivityID and
// @RelatedActivityID, Security/@UserID) are NULL optional substitutions, which a reader
// leaves out as Windows does.
//
// Damage on request (see --help) makes files that are corrupt or caught while being written.
#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "evtx_writer.h"

namespace {

using evtx_writer::Attribute;
using evtx_writer::Element;

constexpr std::string_view ONTAP_NAMESPACE_URI =
    "http://www.netapp.com/schemas/ONTAP/2007/AuditLog";
constexpr std::string_view WINDOWS_NAMESPACE_URI =
    "http://schemas.microsoft.com/win/2004/08/events/event";
constexpr std::string_view XML_NAMESPACE_URI = "http://www.w3.org/XML/1998/namespace";
// Between a namespace URI and a local name in the names that expat reports.
constexpr char NAMESPACE_SEPARATOR = '\x01';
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
    "                          does, instead of as its text (when the text is a valid time\n"
    "                          with a UTC offset)\n"
    "  --windows-types         (the default) type values as Windows does (EventID UInt16,\n"
    "                          Keywords HexInt64, SystemTime FILETIME, SIDs, GUIDs, 0x... hex,\n"
    "                          each only where Windows renders it back as the same text) and\n"
    "                          leave the members of System that Windows has but the event\n"
    "                          lacks as NULL optional substitutions\n"
    "  --untyped               write every value as a string instead\n"
    "  --namespaces windows|keep\n"
    "                          windows (default): ONTAP's namespace becomes Windows' event\n"
    "                          namespace; keep: every element keeps its namespace\n"
    "  --chunk-tail N          pad the last record of each full chunk to end N (0 to 3) bytes\n"
    "                          before the chunk's end\n"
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
  bool keep_namespaces = false;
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
  o.writer.windows_types = true;  // as Windows writes, unless --untyped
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
    } else if (arg == "--windows-types") {
      o.writer.windows_types = true;
    } else if (arg == "--untyped") {
      o.writer.windows_types = false;
    } else if (arg == "--namespaces") {
      std::string_view v = value();
      if (v != "windows" && v != "keep") {
        throw UsageError(fmt::format("--namespaces: windows or keep, not '{}'", v));
      }
      o.keep_namespaces = v == "keep";
    } else if (arg == "--chunk-tail") {
      std::uint64_t n = parse_number(arg, value());
      if (n > 3) throw UsageError("--chunk-tail: 0 to 3");
      o.writer.chunk_tail = std::uint32_t(n);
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

// Splits "uri\x01local" as expat reports names.
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  auto sep = name.find(NAMESPACE_SEPARATOR);
  if (sep == std::string_view::npos) return {{}, name};
  return {name.substr(0, sep), name.substr(sep + 1)};
}

bool only_blanks(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

bool has_attribute(const Element& e, std::string_view name) {
  return std::any_of(e.attributes.begin(), e.attributes.end(),
                     [&](const Attribute& a) { return a.name == name; });
}

// Gives System the members that Windows' template of it always has, as NULL optional
// substitutions where the event lacks them.
void add_windows_system_members(Element& system) {
  auto null_attribute = [](Element& e, const char* name) {
    if (!has_attribute(e, name)) e.attributes.push_back({name, "", std::nullopt, true});
  };
  for (auto& child : system.children) {
    if (child.name == "EventID") null_attribute(child, "Qualifiers");
    if (child.name == "Correlation") {
      null_attribute(child, "ActivityID");
      null_attribute(child, "RelatedActivityID");
    }
    if (child.name == "Security") null_attribute(child, "UserID");
  }
  // Windows' order; a missing member goes after the nearest one before it that is there.
  static constexpr std::array<std::string_view, 8> ORDER = {
      "Provider", "EventID", "Version", "Level", "Task", "Opcode", "Keywords", "TimeCreated"};
  auto find = [&](std::string_view name) {
    return std::find_if(system.children.begin(), system.children.end(),
                        [&](const Element& e) { return e.name == name; });
  };
  for (std::size_t i = 2; i < 7; ++i) {
    if (find(ORDER[i]) != system.children.end()) continue;
    auto at = system.children.begin();
    for (std::size_t k = i; k-- > 0;) {
      if (auto before = find(ORDER[k]); before != system.children.end()) {
        at = before + 1;
        break;
      }
    }
    Element missing{std::string(ORDER[i]), {}, "", {}, ""};
    missing.null = true;
    system.children.insert(at, std::move(missing));
  }
}

// Builds the element tree of each Event below the root and hands it to the writer.
class Converter {
 public:
  Converter(evtx_writer::Writer& writer, const Options& options)
      : writer_(writer), options_(options) {}

  std::uint64_t records() const { return records_; }

  void start_element(const char* name, const char** attributes) {
    ++depth_;
    auto [uri, local] = split_name(name);
    if (depth_ == 2 && local == "Event" &&
        (uri == ONTAP_NAMESPACE_URI || (options_.keep_namespaces && uri.empty()))) {
      event_ = Element{};
      event_uri_ = uri;
      open_.assign(1, Open{&*event_, "", std::string(local), 0});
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
    if (time_path_.empty() && open_.size() == 3 && uri == event_uri_ && local == "TimeCreated" &&
        open_[1].name == qualified("System")) {
      for (std::size_t i = 0; i < child.attributes.size(); ++i) {
        if (child.attributes[i].name == "SystemTime") {
          time_path_ = {open_[1].index, index};
          time_attribute_ = i;
        }
      }
    }
  }

  void end_element() {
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

  void text(const char* data, std::size_t length) {
    if (open_.empty()) return;
    Element& e = *open_.back().element;
    (e.children.empty() ? e.text : e.children.back().tail).append(data, length);
  }

 private:
  struct Open {
    Element* element;         // stays valid: siblings are added only after it closes
    std::string default_uri;  // the default namespace in the output at this element
    std::string name;         // as expat reported it
    std::size_t index;        // in the parent's children
  };

  std::string qualified(std::string_view local) const {
    if (event_uri_.empty()) return std::string(local);
    return event_uri_ + NAMESPACE_SEPARATOR + std::string(local);
  }

  // Gives `e` its name and attributes, declaring the namespaces they need in the output.
  void start(Element& e, std::string_view uri, std::string_view local, const char** attributes) {
    std::string out_uri(options_.keep_namespaces     ? uri
                        : uri == ONTAP_NAMESPACE_URI ? WINDOWS_NAMESPACE_URI
                        : uri.empty()                ? NO_NAMESPACE_URI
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
      if (auto t = evtx_writer::filetime_from_text(a.value)) {
        written = *t;
        if (options_.filetime_system_time) a.filetime = written;
      }
    }
    if (options_.writer.windows_types) {
      for (auto& child : event_->children) {
        if (child.name == "System") add_windows_system_members(child);
      }
    }
    if (written) last_written_ = *written;
    writer_.add(*event_, last_written_);
    ++records_;
    event_.reset();
  }

  evtx_writer::Writer& writer_;
  const Options& options_;
  int depth_ = 0;
  std::optional<Element> event_;
  std::string event_uri_;
  std::vector<Open> open_;
  std::vector<std::size_t> time_path_;
  std::optional<std::size_t> time_attribute_;
  std::uint64_t last_written_ = 0;
  std::uint64_t records_ = 0;
};

struct ParserFree {
  void operator()(XML_Parser p) const noexcept { XML_ParserFree(p); }
};
using XmlParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

struct ParseContext {
  Converter& converter;
  XML_Parser parser;
  std::exception_ptr error;
};

// Runs `act` for a callback of expat. Exceptions must not unwind through expat's C frames:
// the first is kept and the parse stopped.
template <class Act>
void guarded(void* data, Act&& act) {
  auto* c = static_cast<ParseContext*>(data);
  try {
    act(*c);
  } catch (...) {
    if (!c->error) c->error = std::current_exception();
    XML_StopParser(c->parser, XML_FALSE);
  }
}

// Feeds the file at `path` to `converter` through expat. Entities that the document defines
// are expanded; nothing is loaded from outside, and an undefined entity is an error. Throws
// std::runtime_error with the reason and place, or what the converter threw.
void parse_file(const std::string& path, Converter& converter) {
  XmlParser owned(XML_ParserCreateNS(nullptr, NAMESPACE_SEPARATOR));
  if (!owned) throw std::bad_alloc();
  XML_Parser p = owned.get();
  ParseContext context{converter, p, nullptr};
  XML_SetUserData(p, &context);
  XML_SetElementHandler(
      p,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        guarded(data, [&](ParseContext& c) { c.converter.start_element(name, attributes); });
      },
      [](void* data, const XML_Char*) {
        guarded(data, [](ParseContext& c) { c.converter.end_element(); });
      });
  XML_SetCharacterDataHandler(p, [](void* data, const XML_Char* text, int length) {
    guarded(data, [&](ParseContext& c) { c.converter.text(text, std::size_t(length)); });
  });
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(
      p, [](XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        return int(XML_STATUS_ERROR);
      });
  XML_SetSkippedEntityHandler(p, [](void* data, const XML_Char* name, int is_parameter) {
    if (is_parameter) return;
    guarded(data, [&](ParseContext&) {
      throw std::runtime_error(fmt::format("undefined entity &{};", name));
    });
  });

  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    in.read(buffer.data(), std::streamsize(buffer.size()));
    std::streamsize n = in.gcount();
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    bool last = n == 0;
    XML_Status status = XML_Parse(p, buffer.data(), int(n), last);
    if (context.error) std::rethrow_exception(context.error);
    if (status != XML_STATUS_OK) {
      throw std::runtime_error(
          fmt::format("{}: {}: line {}, column {}", path, XML_ErrorString(XML_GetErrorCode(p)),
                      XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p)));
    }
    if (last) return;
  }
}

int run(const Options& o) {
  auto writer = o.append ? evtx_writer::Writer::append(o.output, o.writer)
                         : evtx_writer::Writer(o.output, o.writer);
  std::uint64_t first = writer.next_record();
  Converter converter(writer, o);
  parse_file(o.input, converter);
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
