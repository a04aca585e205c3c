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

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "audit_file.h"
#include "audit_time.h"

namespace gen {
namespace {

constexpr std::string_view NAMESPACE_URI = "http://www.netapp.com/schemas/ONTAP/2007/AuditLog";
constexpr std::string_view PROVIDER =
    "<Provider Name=\"NetApp-Security-Auditing\" Guid=\"{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}\"/>";
constexpr std::string_view XML_DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view DOCTYPE =
    "<!DOCTYPE Events [\n  <!ENTITY vol1 \"vol1\">\n"
    "  <!ENTITY ent_name \"entity&#x2D;named &amp; expanded\">\n]>\n";
constexpr std::string_view CLOSING = "</Events>\n";
constexpr std::string_view KW_SUCCESS = "0x8020000000000000";
constexpr std::string_view KW_FAILURE = "0x8010000000000000";
constexpr std::string_view DEFAULT_START = "2026-01-01T00:00:00Z";

constexpr std::array<std::string_view, 9> STORED_IDS = {"4656", "4624", "4625", "4634", "4659",
                                                        "4660", "4663", "4719", "4907"};

struct Weight {
  std::string_view id;
  double weight;
};
// File access dominates real logs; 4670, 5145 and 4664 are IDs the collector does not store.
constexpr std::array<Weight, 12> DEFAULT_MIX = {{{"4663", 40.0},
                                                 {"4656", 22.0},
                                                 {"4659", 2.0},
                                                 {"4660", 3.0},
                                                 {"4624", 8.0},
                                                 {"4625", 1.5},
                                                 {"4634", 7.0},
                                                 {"4719", 0.2},
                                                 {"4907", 0.5},
                                                 {"4670", 1.0},
                                                 {"5145", 4.0},
                                                 {"4664", 0.3}}};

using Pool = std::vector<std::string_view>;

const Pool FIRST = {"alice",  "bob",   "carol", "dave",    "erin",   "frank",  "grace",
                    "heidi",  "ivan",  "judy",  "mallory", "niaj",   "olivia", "peggy",
                    "rupert", "sybil", "trent", "victor",  "walter", "yolanda"};
const Pool LAST = {"smith",  "jones",  "brown", "miller", "davis",
                   "garcia", "wilson", "moore", "taylor", "thomas"};
const Pool DOMAINS = {"CORP", "CORP", "CORP", "LAB", "EXAMPLE"};
const Pool SERVICE_ACCOUNTS = {"svc_backup", "svc_scan", "svc_sql", "Administrator"};
const Pool TOP_DIRS = {"projects", "home",   "finance", "hr",     "engineering",
                       "scratch",  "shared", "archive", "builds", "media"};
const Pool SUB_DIRS = {"2024", "2025", "2026", "alpha", "beta", "gamma", "reports", "drafts",
                       "q1",   "q2",   "q3",   "q4",    "tmp",  "old",   "src",     "docs"};
const Pool STEMS = {"report",  "budget", "notes",   "design", "invoice", "readme", "data",
                    "summary", "plan",   "minutes", "scan",   "backup",  "build",  "image"};
const Pool EXTS = {"docx", "xlsx", "pdf", "txt", "csv", "pptx", "jpg", "png",
                   "log",  "zip",  "c",   "h",   "py",  "json", "xml", "bak"};
const Pool STREAM_SUFFIXES = {":Zone.Identifier:$DATA",
                              ":com.apple.metadata:_kMDItemUserTags:$DATA", ":AFP_AfpInfo:$DATA",
                              ":SummaryInformation:$DATA"};
const Pool INFO_SET = {"Set File Type; ", "Set File Size; Set Last Modified Time; ",
                       "Set Unix Mode; Set Unix Owner; Set Unix Group; ", "Delete File; "};
const Pool AUTH_PKGS = {"NTLM_V2", "NTLM_V2", "KRB5", "KRB5", "NTLM_V1"};
const Pool AUDIT_POLICY_NAMES = {"Audit Disabled", "Audit Enabled", "Audit Policy Modified"};
const Pool SDDLS = {"O:BAG:DUD:(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;DU)",
                    "O:BAG:DUD:(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;DU)S:(AU;SA;FA;;;WD)",
                    "O:BAG:DUD:(A;OICI;FA;;;WD)S:(AU;SAFA;0x10000;;;WD)",
                    "O:BAG:DUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)S:(AU;FA;FA;;;WD)"};

struct Access4656 {
  std::string_view access_list, mask, desired, attributes, object_type;
};
const std::vector<Access4656> ACCESS_4656 = {
    {"%%4416 ", "0x1", "Read Data; List Directory; ", "Open a non-directory file; ", "File"},
    {"%%4416 %%4423 ", "0x81", "Read Data; List Directory; Read Attributes; ", "Open a directory; ",
     "Directory"},
    {"%%4417 %%4424 ", "0x102", "Write Data; Add File; Write Attributes; ",
     "Open a non-directory file; ", "File"},
    {"%%4416 %%4417 %%4423 %%4424 ", "0x183",
     "Read Data; List Directory; Write Data; Add File; Read Attributes; Write Attributes; ",
     "Open a non-directory file; ", "File"},
    {"%%1537 ", "0x10000", "Delete; ", "Open a non-directory file; ", "File"},
    {"%%4418 ", "0x4", "Append Data; Add Subdirectory; ", "Open a directory; ", "Directory"},
    {"%%4423 %%1538 ", "0x20080", "Read Attributes; Read Control; ", "Open a directory; ",
     "Directory"},
};

struct Access4663 {
  std::string_view event_name, access_list, mask, information_requested;  // empty: no item
};
const std::vector<Access4663> ACCESS_4663 = {
    {"Read Object", "%%4416 ", "0x1", ""},
    {"Write Object", "%%4417 ", "0x2", ""},
    {"Get Object Attributes", "%%4423 ", "0x80",
     "File Type; File Size; Last Accessed Time; Last Metadata Modified Time; Last Modified "
     "Time; Unix Mode; Unix Owner; Unix Group; "},
    {"Set Object Attributes", "%%4424 ", "0x100", ""},
    {"Get Object Attributes", "%%4423 ", "0x80",
     "File Type; File Size; Last Modified Time; Creation Time; "},
};

struct Failure {
  std::string_view status, reason, reason_string;
};
const std::vector<Failure> FAILURES = {
    {"0xC000006D", "%%2313", "Unknown user name or bad password."},
    {"0xC000006E", "%%2312", "User not allowed to logon at this computer."},
    {"0xC0000072", "%%2310", "Account currently disabled."},
    {"0xC0000234", "%%2307", "Account locked out."},
    {"0xC0000071", "%%2309", "The specified account's password has expired."},
};

// Object names as written in the XML; they decode to plain (if unusual) Unicode names.
const Pool TRICKY_NAMES = {
    "R&amp;D &#x41;rchive.txt",
    "&lt;draft&gt; &quot;final&quot; &apos;v2&apos;.docx",
    "M\xc3\xbcller_\xc3\xa9t\xc3\xa9.pdf",
    "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb_\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",
    "emoji_\xf0\x9f\x93\x81_\xf0\x9f\x98\x80.png",
    "tab&#9;and&#x20;space.txt",
    "&#x65E5;&#26412;.xlsx",
    "line&#10;break&#13;.txt",
};

// Ways of writing an event that are unusual but legal XML and mean the same to the collector.
enum class Trick {
  name,         // object name with references and non-ASCII characters
  cdata,        // part of the object name in a CDATA section
  entity,       // entities defined in the internal DTD subset (only when the file has it)
  offset,       // SystemTime with a +02:00 offset instead of Z
  timeref,      // character references inside SystemTime
  attrorder,    // other attribute order, single quotes, blanks around "="
  namecharref,  // character references inside a Name attribute
  prefix,       // EventData and Data through a namespace prefix
  redeclare,    // the default namespace declared again on <Event>
  comments,     // comments and a processing instruction between elements
  empties,      // <X></X> for <X/>, blanks before "/>"
  pretty,       // line breaks and indentation between elements
  foreign,      // decoy Data items in no namespace and in another namespace
};
constexpr std::array<Trick, 13> ALL_TRICKS = {
    Trick::name,      Trick::cdata,       Trick::entity, Trick::offset,    Trick::timeref,
    Trick::attrorder, Trick::namecharref, Trick::prefix, Trick::redeclare, Trick::comments,
    Trick::empties,   Trick::pretty,      Trick::foreign};

// Bounds that keep every count and time within its type: times stay before the year 10000,
// sizes and weights far below what a double or a 64-bit count can hold.
constexpr Micros MAX_STEP_US = 1'000'000'000'000'000;
constexpr double MAX_SIZE_MB = 1e9;
constexpr double MAX_WEIGHT = 1e9;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// xoshiro256** seeded through splitmix64: the same stream on every platform and library,
// which std::uniform_*_distribution does not promise.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      s = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  double uniform() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
  bool chance(double p) { return uniform() < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// ---------------------------------------------------------------------------------------
// Text helpers

void append_uint(std::string& out, std::uint64_t v, int width = 0) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (int n = int(end - buf); n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

void append_hex(std::string& out, std::uint64_t v, int width) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(DIGITS[(v >> shift) & 15]);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

void replace_first(std::string& s, std::string_view from, std::string_view to) {
  if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Options

// An event ID of the mix and its weight.
struct MixEntry {
  std::string id;
  double weight;
};

struct Options {
  std::uint64_t events = 1000;
  bool events_given = false;
  std::uint64_t seed = 1;
  std::optional<std::string> start;
  Micros step_us = 1000;
  bool jitter = false;
  bool nanos = false;
  double stream_share = 0.1;
  std::vector<MixEntry> mix;
  std::string svm = "svm1";
  int users = 200, clients = 64, paths = 5000, volumes = 4;
  double tricky = 0.0;
  std::optional<double> size_mb;
  std::string output = "-";
  bool append = false;
  std::optional<std::string> summary;  // "-" for standard error
};

constexpr std::string_view USAGE = R"(Usage: gen-auditlog [OPTION]...
Write one synthetic ONTAP audit-log file (XML in the namespace
http://www.netapp.com/schemas/ONTAP/2007/AuditLog), one <Event> per line, with strictly
increasing TimeCreated/@SystemTime. The same options and seed give the same bytes.

      --events N        number of events (default 1000; with --size-mb: no limit unless given)
      --seed S          random seed (default 1)
      --start TIME      time of the first event, ISO 8601 (no offset: UTC) or "now"
                        (default 2026-01-01T00:00:00Z; with --append: after the file's last event)
      --step-us US      microseconds between events, 1 to 10^15 (default 1000); the last
                        event must come before the year 10000
      --jitter          add 0..step-1 random microseconds to each time (still increasing)
      --nanos           random 7th-9th fraction digits instead of "000"
      --stream-share F  share of 4663 events whose ObjectType is "Stream" (default 0.1)
      --mix LIST        event IDs and weights, e.g. 4663:5,4624:1,5145:0.5,9999; an ID without
                        a weight keeps its default weight (1 for an ID not in the default mix)
      --ids LIST        the same as --mix
      --svm NAME        SVM name in <Computer>cluster-uuid/NAME</Computer> (default svm1)
      --users N, --clients N, --paths N, --volumes N
                        sizes of the value pools (defaults 200, 64, 5000, 4)
      --tricky F        share of events written in unusual but legal XML: entity and character
                        references, CDATA, comments, non-ASCII names, namespace prefixes,
                        +02:00 offsets, decoy Data items in other namespaces (default 0)
      --size-mb M       stop once the file holds about M MiB
  -o, --output PATH     output file (default "-": standard output)
      --append          add events to PATH, a file this tool wrote (created when missing or
                        empty): the closing </Events> is replaced by the new events and a new
                        closing tag in one write; a --start not after the last event moves to
                        just after it
      --summary[=PATH]  write counts as JSON to PATH (default: standard error): events per ID,
                        and how many the collector stores (stored IDs, less "Stream" 4663s)
  -h, --help            show this help

Stored IDs: 4656 4624 4625 4634 4659 4660 4663 4719 4907. Default mix adds 4670 5145 4664.
)";

template <class T>
T parse_number(std::string_view opt, std::string_view text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) {
    throw UsageError(fmt::format("{}: not a number: '{}'", opt, text));
  }
  return v;
}

double parse_share(std::string_view opt, std::string_view text) {
  double v = parse_number<double>(opt, text);
  if (!(v >= 0.0 && v <= 1.0)) throw UsageError(fmt::format("{}: must be between 0 and 1", opt));
  return v;
}

std::vector<MixEntry> parse_mix(std::string_view text) {
  std::vector<MixEntry> mix;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto colon = part.find(':');
    auto id = part.substr(0, colon);
    if (id.empty() ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw UsageError(fmt::format("--mix: event ID must be digits: '{}'", id));
    }
    double w = 1.0;
    if (colon != std::string_view::npos) {
      w = parse_number<double>("--mix", part.substr(colon + 1));
      if (!(w >= 0.0 && w <= MAX_WEIGHT)) {
        throw UsageError(fmt::format("--mix: weights must be between 0 and {}", MAX_WEIGHT));
      }
    } else {
      for (const auto& d : DEFAULT_MIX) {
        if (d.id == id) w = d.weight;
      }
    }
    mix.push_back({std::string(id), w});
  }
  double total = 0;
  for (const auto& m : mix) total += m.weight;
  if (total <= 0) throw UsageError("--mix needs an ID with a positive weight");
  return mix;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (arg.starts_with("--")) {
      if (auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw UsageError(fmt::format("{} needs a value", name));
      return argv[++i];
    };
    auto flag = [&] {
      if (inline_value) throw UsageError(fmt::format("{} takes no value", name));
    };
    if (name == "-h" || name == "--help") {
      std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
      std::exit(0);
    } else if (name == "--events") {
      o.events = parse_number<std::uint64_t>(name, value());
      o.events_given = true;
    } else if (name == "--seed") {
      o.seed = parse_number<std::uint64_t>(name, value());
    } else if (name == "--start") {
      o.start = std::string(value());
    } else if (name == "--step-us") {
      o.step_us = parse_number<Micros>(name, value());
      if (o.step_us < 1 || o.step_us > MAX_STEP_US) {
        throw UsageError("--step-us must be between 1 (times must increase) and 10^15");
      }
    } else if (name == "--jitter") {
      flag();
      o.jitter = true;
    } else if (name == "--nanos") {
      flag();
      o.nanos = true;
    } else if (name == "--stream-share") {
      o.stream_share = parse_share(name, value());
    } else if (name == "--mix" || name == "--ids") {
      o.mix = parse_mix(value());
    } else if (name == "--svm") {
      o.svm = std::string(value());
    } else if (name == "--users" || name == "--clients" || name == "--paths" ||
               name == "--volumes") {
      int v = parse_number<int>(name, value());
      if (v < 1) throw UsageError(fmt::format("{} must be at least 1", name));
      (name == "--users"     ? o.users
       : name == "--clients" ? o.clients
       : name == "--paths"   ? o.paths
                             : o.volumes) = v;
    } else if (name == "--tricky") {
      o.tricky = parse_share(name, value());
    } else if (name == "--size-mb") {
      o.size_mb = parse_number<double>(name, value());
      if (!(*o.size_mb > 0 && *o.size_mb <= MAX_SIZE_MB)) {
        throw UsageError(fmt::format("--size-mb must be above 0 and at most {}", MAX_SIZE_MB));
      }
    } else if (name == "-o" || name == "--output") {
      o.output = std::string(value());
    } else if (name == "--append") {
      flag();
      o.append = true;
    } else if (name == "--summary") {
      o.summary = inline_value ? std::string(*inline_value) : std::string("-");
    } else {
      throw UsageError(fmt::format("unknown option '{}' (see --help)", arg));
    }
  }
  if (o.mix.empty()) {
    for (const auto& d : DEFAULT_MIX) o.mix.push_back({std::string(d.id), d.weight});
  }
  o.users = std::max<int>(o.users, int(SERVICE_ACCOUNTS.size()) + 1);
  if (o.append && o.output == "-") throw UsageError("--append needs --output PATH");
  return o;
}

// ---------------------------------------------------------------------------------------
// The generator

struct User {
  std::string name, sid, domain, uid, gid, local;
};

struct PathEntry {
  std::string name;  // "(volN);/dir/.../file"
  std::string_view type;
};

struct Counts {
  std::uint64_t written = 0, stored = 0;
};

bool is_stored_id(std::string_view id) {
  return std::find(STORED_IDS.begin(), STORED_IDS.end(), id) != STORED_IDS.end();
}

class Generator {
 public:
  // `pool_seed` makes the users, clients, paths and SVM identity; `event_seed` the events.
  Generator(const Options& o, std::uint64_t pool_seed, std::uint64_t event_seed,
            bool entities_defined)
      : o_(o), rng_(event_seed), entities_defined_(entities_defined) {
    Rng r(pool_seed);
    std::string cluster = uuid4(r), svm_uuid = uuid4(r);
    computer_ = xml_escape(cluster + "/" + o.svm);
    computer_uuid_ = cluster + "/" + svm_uuid;
    std::string dom_sid =
        fmt::format("S-1-5-21-{}-{}-{}", 1'000'000'000 + r.below(3'000'000'000),
                    1'000'000'000 + r.below(3'000'000'000), 1'000'000'000 + r.below(3'000'000'000));
    static const std::vector<std::string_view> GIDS = {"100", "1000", "1001", "2000", "65534"};
    for (int i = 0; i < o.users; ++i) {
      std::string name;
      if (std::size_t(i) < SERVICE_ACCOUNTS.size()) {
        name = SERVICE_ACCOUNTS[i];
      } else {
        name = fmt::format("{}.{}", r.pick(FIRST), r.pick(LAST));
        if (r.chance(0.3)) name += std::to_string(r.below(100));
      }
      bool local = r.chance(0.05);
      std::string domain = local ? to_upper(o.svm) : std::string(r.pick(DOMAINS));
      int rid = name == "Administrator" ? 500 : 1100 + i;
      users_.push_back({xml_escape(name), fmt::format("{}-{}", dom_sid, rid), xml_escape(domain),
                        std::to_string(10000 + i), std::string(r.pick(GIDS)),
                        local ? "true" : "false"});
    }
    for (int i = 0; i < o.clients; ++i) {
      clients_.push_back(
          i % 4 == 3 ? fmt::format("192.0.2.{}", 1 + r.below(254))
                     : fmt::format("10.{}.{}.{}", r.below(256), r.below(256), 1 + r.below(254)));
    }
    for (int i = 0; i < o.paths; ++i) {
      std::string p =
          fmt::format("(vol{});/{}", 1 + r.below(std::uint64_t(o.volumes)), r.pick(TOP_DIRS));
      for (auto depth = r.below(4); depth > 0; --depth)
        fmt::format_to(std::back_inserter(p), "/{}", r.pick(SUB_DIRS));
      if (r.chance(0.15)) {
        paths_.push_back({std::move(p), "Directory"});
      } else {
        fmt::format_to(std::back_inserter(p), "/{}_{:04}.{}", r.pick(STEMS), r.below(10000),
                       r.pick(EXTS));
        paths_.push_back({std::move(p), "File"});
      }
    }
    handle_seq_ = 1 + r.below(1'000'000);
    double total = 0;
    for (const auto& w : o.mix) cumulative_.push_back(total += w.weight);
  }

  // 0..step-1 microseconds, for --jitter.
  Micros jitter(Micros step) { return Micros(rng_.below(std::uint64_t(step))); }

  std::string_view pick_id() {
    double x = rng_.uniform() * cumulative_.back();
    auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), x);
    std::size_t i = std::min<std::size_t>(it - cumulative_.begin(), cumulative_.size() - 1);
    while (o_.mix[i].weight <= 0) --i;  // x can only land on a zero weight at an edge
    return o_.mix[i].id;
  }

  // Appends one event (and its line break) at `t`; returns whether the collector stores it.
  bool append_event(std::string& out, std::string_view id, Micros t) {
    std::string time_text = format_time_cached(t);
    if (o_.tricky > 0 && rng_.chance(o_.tricky)) return append_tricky(out, id, t, time_text);
    return build_event(out, id, time_text, nullptr);
  }

 private:
  static std::string uuid4(Rng& r) {
    std::uint64_t hi = r.next(), lo = r.next();
    hi = (hi & ~0xf000ULL) | 0x4000ULL;
    lo = (lo & ~(3ULL << 62)) | (2ULL << 62);
    std::string s;
    append_hex(s, hi >> 32, 8);
    s += '-';
    append_hex(s, (hi >> 16) & 0xffff, 4);
    s += '-';
    append_hex(s, hi & 0xffff, 4);
    s += '-';
    append_hex(s, lo >> 48, 4);
    s += '-';
    append_hex(s, lo & 0xffffffffffffULL, 12);
    return s;
  }

  std::string format_time_cached(Micros t) {
    Micros sec = floor_div(t, 1'000'000);
    if (sec != cached_second_) {
      cached_second_ = sec;
      cached_prefix_ = format_second(t);
    }
    std::string s = cached_prefix_;
    s += '.';
    append_uint(s, std::uint64_t(t - sec * 1'000'000), 6);
    if (o_.nanos) {
      append_uint(s, rng_.below(1000), 3);
    } else {
      s += "000";
    }
    s += 'Z';
    return s;
  }

  void handle(std::string& out) {
    handle_seq_ += 1 + rng_.below(7);
    append_uint(out, handle_seq_, 14);
    out += ";00;";
    append_hex(out, rng_.next() & 0xffffffff, 8);
    out += ';';
    append_hex(out, rng_.next() & 0xffffffff, 8);
  }

  static void data(std::string& out, std::string_view name, std::string_view value) {
    out += "<Data Name=\"";
    out += name;
    out += "\">";
    out += value;
    out += "</Data>";
  }

  // NFS events sometimes carry no Windows identity, only the Unix one.
  void subject(std::string& out, std::string_view source) {
    const User& u = rng_.pick(users_);
    const std::string& ip = rng_.pick(clients_);
    out += "<Data Name=\"SubjectIP\" IPVersion=\"4\">";
    out += ip;
    out += "</Data><Data Name=\"SubjectUnix\" Uid=\"";
    out += u.uid;
    out += "\" Gid=\"";
    out += u.gid;
    out += "\" Local=\"";
    if (source != "CIFS" && rng_.chance(0.4)) {
      out += "false\"></Data>";
      data(out, "SubjectUserIsLocal", "false");
      return;
    }
    out += u.local;
    out += "\"></Data>";
    data(out, "SubjectUserSid", u.sid);
    data(out, "SubjectUserIsLocal", u.local);
    data(out, "SubjectDomainName", u.domain);
    data(out, "SubjectUserName", u.name);
  }

  void target(std::string& out) {
    const User& u = rng_.pick(users_);
    out += "<Data Name=\"IpAddress\" IPVersion=\"4\">";
    out += rng_.pick(clients_);
    out += "</Data><Data Name=\"IpPort\">";
    append_uint(out, 49152 + rng_.below(16000));
    out += "</Data>";
    data(out, "TargetUserSid", u.sid);
    data(out, "TargetUserName", u.name);
    data(out, "TargetUserIsLocal", u.local);
    data(out, "TargetDomainName", u.domain);
  }

  void object(std::string& out, std::string_view name, std::string_view type) {
    data(out, "ObjectServer", "Security");
    data(out, "ObjectType", type);
    out += "<Data Name=\"HandleID\">";
    handle(out);
    out += "</Data>";
    data(out, "ObjectName", name);
  }

  std::string_view file_source() {
    double x = rng_.uniform();
    return x < 0.6 ? "CIFS" : x < 0.85 ? "NFSv3" : "NFSv4";
  }

  struct Body {
    std::string_view name, source;
    bool failed = false;
    bool stream = false;
  };

  // Writes the EventData items of one event of ID `id`; `object_name` replaces the object's
  // name when given.
  using Writer = Body (Generator::*)(std::string& out, std::string_view id,
                                     const std::string* object_name);
  // The event IDs with a layout of their own; any other ID is written by subject_only.
  static Writer writer_for(std::string_view id) {
    struct EventWriter {
      std::string_view id;
      Writer write;
    };
    static constexpr EventWriter WRITERS[] = {
        {"4656", &Generator::open_object},     {"4659", &Generator::open_object},
        {"4663", &Generator::access_object},   {"4660", &Generator::delete_object},
        {"4624", &Generator::logon},           {"4625", &Generator::logon_failed},
        {"4634", &Generator::logoff},          {"4719", &Generator::policy_change},
        {"4907", &Generator::security_change}, {"4670", &Generator::security_change},
        {"5145", &Generator::share_check},     {"4664", &Generator::hard_link},
    };
    for (const auto& w : WRITERS) {
      if (w.id == id) return w.write;
    }
    return &Generator::subject_only;
  }

  static std::string_view name_of(const PathEntry& p, const std::string* object_name) {
    return object_name ? std::string_view(*object_name) : std::string_view(p.name);
  }

  Body open_object(std::string& out, std::string_view id, const std::string* object_name) {
    auto src = file_source();
    Access4656 a = rng_.pick(ACCESS_4656);
    const PathEntry& p = rng_.pick(paths_);
    std::string_view type = a.object_type;
    if (!object_name) {
      type = p.type;
      if (p.type == "Directory") a.attributes = "Open a directory; ";
    }
    bool failed = rng_.chance(0.04);
    if (id == "4659") {
      a.access_list = "%%1537 ";
      a.mask = "0x10000";
      a.desired = "Delete; ";
    }
    subject(out, src);
    object(out, name_of(p, object_name), type);
    data(out, "AccessList", a.access_list);
    data(out, "AccessMask", a.mask);
    data(out, "DesiredAccess", a.desired);
    data(out, "Attributes", a.attributes);
    return {id == "4656" ? "Open Object" : "Open Object with the Intent to Delete", src, failed};
  }

  Body access_object(std::string& out, std::string_view, const std::string* object_name) {
    auto src = file_source();
    const Access4663& a = rng_.pick(ACCESS_4663);
    const PathEntry& p = rng_.pick(paths_);
    std::string name(name_of(p, object_name));
    std::string_view type = p.type;
    bool stream = rng_.chance(o_.stream_share);
    if (stream) {
      type = "Stream";
      if (!object_name) name += rng_.pick(STREAM_SUFFIXES);
    }
    bool failed = rng_.chance(0.02);
    subject(out, src);
    object(out, name, type);
    data(out, "AccessList", a.access_list);
    data(out, "AccessMask", a.mask);
    if (!a.information_requested.empty()) {
      data(out, "InformationRequested", a.information_requested);
    }
    if (a.event_name == "Set Object Attributes") data(out, "InformationSet", rng_.pick(INFO_SET));
    return {a.event_name, src, failed, stream};
  }

  Body delete_object(std::string& out, std::string_view, const std::string* object_name) {
    auto src = file_source();
    const PathEntry& p = rng_.pick(paths_);
    subject(out, src);
    object(out, name_of(p, object_name), p.type);
    data(out, "InformationSet", rng_.pick(INFO_SET));
    return {"Delete Object", src};
  }

  Body logon(std::string& out, std::string_view, const std::string*) {
    bool network = rng_.chance(0.95);
    target(out);
    data(out, "AuthenticationPackageName", rng_.pick(AUTH_PKGS));
    data(out, "LogonType", network ? "3" : "2");
    return {"Logon", "CIFS"};
  }

  Body logon_failed(std::string& out, std::string_view, const std::string*) {
    const Failure& f = rng_.pick(FAILURES);
    target(out);
    data(out, "Status", f.status);
    data(out, "FailureReason", f.reason);
    data(out, "FailureReasonString", f.reason_string);
    data(out, "AuthenticationPackageName", rng_.pick(AUTH_PKGS));
    data(out, "LogonType", "3");
    return {"Logon Failed", "CIFS", true};
  }

  Body logoff(std::string& out, std::string_view, const std::string*) {
    target(out);
    data(out, "LogonType", "3");
    return {"Logoff", "CIFS"};
  }

  Body policy_change(std::string& out, std::string_view, const std::string*) {
    data(out, "SubjectUserName", "admin");
    data(out, "SubjectUserSid", "65533-1001");
    data(out, "SubjectDomainName", "~");
    if (rng_.chance(0.7)) {
      data(out, "SubjectIP", "console");
      out += "<Data Name=\"SubjectPort\"></Data>";
    } else {
      data(out, "SubjectIP", rng_.pick(clients_));
      out += "<Data Name=\"SubjectPort\">";
      append_uint(out, 49152 + rng_.below(16000));
      out += "</Data>";
    }
    return {rng_.pick(AUDIT_POLICY_NAMES), "CIFS"};
  }

  Body security_change(std::string& out, std::string_view id, const std::string* object_name) {
    std::string_view src = rng_.chance(0.8) ? "CIFS" : "NFSv4";
    const PathEntry& p = rng_.pick(paths_);
    subject(out, src);
    object(out, name_of(p, object_name), p.type);
    data(out, "OldSD", rng_.pick(SDDLS));
    data(out, "NewSD", rng_.pick(SDDLS));
    return {
        id == "4907" ? "Auditing settings on object were changed" : "Permissions changed on object",
        src};
  }

  Body share_check(std::string& out, std::string_view, const std::string*) {
    const PathEntry& p = rng_.pick(paths_);
    auto close = p.name.find(')');
    std::string_view vol = std::string_view(p.name).substr(1, close - 1);
    subject(out, "CIFS");
    data(out, "ObjectType", p.type);
    data(out, "ShareName", fmt::format("\\\\*\\{}", vol));
    data(out, "ShareLocalPath", fmt::format("/{}", vol));
    data(out, "RelativeTargetName", std::string_view(p.name).substr(close + 2));
    data(out, "AccessMask", "0x1");
    data(out, "AccessList", "%%4416 ");
    return {"Network Share Object Checked", "CIFS"};
  }

  Body hard_link(std::string& out, std::string_view, const std::string*) {
    const PathEntry& p = rng_.pick(paths_);
    subject(out, "NFSv3");
    data(out, "ObjectName", p.name);
    data(out, "LinkName", p.name + ".lnk");
    return {"Hard Link Created", "NFSv3"};
  }

  Body subject_only(std::string& out, std::string_view, const std::string*) {
    subject(out, "CIFS");
    return {"Unknown Event", "CIFS"};
  }

  // Builds the event in one pass: the System header needs the body's name and result, so
  // the body goes to a scratch string first.
  bool build_event(std::string& out, std::string_view id, std::string_view time_text,
                   const std::string* object_name) {
    body_.clear();
    Body b = (this->*writer_for(id))(body_, id, object_name);
    out += "<Event><System>";
    out += PROVIDER;
    out += "<EventID>";
    out += id;
    out += "</EventID><EventName>";
    out += b.name;
    out += "</EventName><Version>1</Version><Source>";
    out += b.source;
    out += "</Source><Level>0</Level><Opcode>0</Opcode><Keywords>";
    out += b.failed ? KW_FAILURE : KW_SUCCESS;
    out += "</Keywords><Result>";
    out += b.failed ? "Audit Failure" : "Audit Success";
    out += "</Result><TimeCreated SystemTime=\"";
    out += time_text;
    out += "\"/><Correlation/><Channel>Security</Channel><Computer>";
    out += computer_;
    out += "</Computer><ComputerUUID>";
    out += computer_uuid_;
    out += "</ComputerUUID><Security/></System><EventData>";
    out += body_;
    out += "</EventData></Event>\n";
    return is_stored_id(id) && !b.stream;
  }

  bool append_tricky(std::string& out, std::string_view id, Micros t, std::string time_text) {
    // One to three different tricks, chosen without repetition.
    std::array<Trick, ALL_TRICKS.size()> kinds = ALL_TRICKS;
    std::size_t count = 1 + rng_.below(3);
    for (std::size_t i = 0; i < count; ++i) {
      std::swap(kinds[i], kinds[i + rng_.below(kinds.size() - i)]);
    }
    auto has = [&](Trick k) {
      return std::find(kinds.begin(), kinds.begin() + count, k) != kinds.begin() + count;
    };

    std::optional<std::string> object_name;
    if (has(Trick::name)) {
      object_name = fmt::format("(vol{});/{}/{}", 1 + rng_.below(std::uint64_t(o_.volumes)),
                                rng_.pick(TOP_DIRS), rng_.pick(TRICKY_NAMES));
    } else if (has(Trick::cdata)) {
      object_name = fmt::format("(vol1);/{}/<![CDATA[a<b>&c]]>_tail.txt", rng_.pick(TOP_DIRS));
    } else if (has(Trick::entity) && entities_defined_) {
      object_name = fmt::format("(&vol1;);/{}/&ent_name;.txt", rng_.pick(TOP_DIRS));
    }
    if (has(Trick::offset)) {
      // The same instant on a clock two hours ahead of UTC.
      std::string local = format_second(t + 7200LL * 1'000'000);
      time_text = local + time_text.substr(local.size());
      time_text.replace(time_text.size() - 1, 1, "+02:00");
    }
    if (has(Trick::timeref)) {
      replace_first(time_text, "Z", "&#x5A;");
      replace_first(time_text, "T", "&#84;");
    }
    std::string ev;
    bool stored = build_event(ev, id, time_text, object_name ? &*object_name : nullptr);

    if (has(Trick::attrorder)) {
      replace_first(ev, PROVIDER,
                    "<Provider Guid='{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}'  Name = "
                    "\"NetApp-Security-Auditing\" />");
      replace_first(ev, "<Data Name=\"SubjectIP\" IPVersion=\"4\">",
                    "<Data IPVersion='4'\n Name='SubjectIP'>");
      reorder_unix_attributes(ev);
      replace_all(ev, "<Data Name=\"ObjectType\">", "<Data\tName = 'ObjectType' >");
    }
    if (has(Trick::namecharref)) {
      replace_all(ev, "<Data Name=\"ObjectType\">", "<Data Name=\"Object&#x54;ype\">");
      replace_all(ev, "<Data Name=\"ObjectName\">", "<Data Name=\"&#79;bjectName\">");
    }
    if (has(Trick::prefix)) {
      auto open = ev.find("<EventData>"), close = ev.find("</EventData>");
      std::string body = ev.substr(open + 11, close - open - 11);
      replace_all(body, "<Data ", "<au:Data ");
      replace_all(body, "<Data\t", "<au:Data\t");
      replace_all(body, "</Data>", "</au:Data>");
      ev = fmt::format("{}<au:EventData xmlns:au=\"{}\">{}</au:EventData>{}", ev.substr(0, open),
                       NAMESPACE_URI, body, ev.substr(close + 12));
    }
    if (has(Trick::redeclare)) {
      replace_first(ev, "<Event>", fmt::format("<Event xmlns=\"{}\">", NAMESPACE_URI));
    }
    if (has(Trick::comments)) {
      replace_first(ev, "<System>", "<System><!-- system header -->");
      replace_first(ev, "</System>", "</System><?ontap-audit hint=\"pi\"?>");
      replace_first(ev, "EventData>", "EventData><!-- data follow -->");
    }
    if (has(Trick::empties)) {
      replace_first(ev, "<Correlation/>", "<Correlation></Correlation>");
      replace_first(ev, "<Security/>", "<Security   />");
      replace_all(ev, "Local=\"false\"></Data>", "Local=\"false\"/>");
    }
    if (has(Trick::foreign)) {
      // Items that look like the real ones but are in no namespace or another one; the
      // collector must not see them (a "Stream" decoy would otherwise hide the event).
      auto pos = ev.find("EventData");
      pos = ev.find('>', pos) + 1;
      ev.insert(pos,
                "<Data xmlns=\"\" Name=\"ObjectType\">Stream</Data>"
                "<x:Data xmlns:x=\"urn:example:not-ontap\" Name=\"ObjectName\">decoy</x:Data>"
                "<x:Data xmlns:x=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog/\" "
                "Name=\"ObjectType\">Stream</x:Data>");
    }
    if (has(Trick::pretty)) {
      replace_first(ev, "<System>", "\n  <System>\n    ");
      replace_first(ev, "</System>", "\n  </System>");
      replace_first(ev, "<EventData>", "\n  <EventData>\n    ");
      replace_all(ev, "</Data><", "</Data>\n    <");
      replace_first(ev, "</EventData>", "\n  </EventData>\n");
      replace_all(ev, "/><", "/>\n    <");
    }
    out += ev;
    return stored;
  }

  static void reorder_unix_attributes(std::string& ev) {
    static constexpr std::string_view HEAD = "<Data Name=\"SubjectUnix\" Uid=\"";
    auto pos = ev.find(HEAD);
    if (pos == std::string::npos) return;
    auto uid_end = ev.find('"', pos + HEAD.size());
    auto gid_start = ev.find("Gid=\"", uid_end) + 5, gid_end = ev.find('"', gid_start);
    auto local_start = ev.find("Local=\"", gid_end) + 7, local_end = ev.find('"', local_start);
    auto uid = ev.substr(pos + HEAD.size(), uid_end - pos - HEAD.size());
    auto gid = ev.substr(gid_start, gid_end - gid_start);
    auto local = ev.substr(local_start, local_end - local_start);
    ev.replace(pos, local_end + 2 - pos,
               fmt::format("<Data Local=\"{}\" Gid=\"{}\" Uid=\"{}\" Name=\"SubjectUnix\">", local,
                           gid, uid));
  }

  const Options& o_;
  Rng rng_;
  bool entities_defined_;
  std::string computer_, computer_uuid_;
  std::vector<User> users_;
  std::vector<std::string> clients_;
  std::vector<PathEntry> paths_;
  std::uint64_t handle_seq_ = 0;
  std::vector<double> cumulative_;
  std::string body_;
  Micros cached_second_ = INT64_MIN;
  std::string cached_prefix_;
};

// ---------------------------------------------------------------------------------------
// The run

struct Summary {
  std::map<std::string, Counts, std::less<>> by_id;
  std::uint64_t events = 0, stored = 0, bytes = 0;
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
      "{{\"events\": {}, \"stored\": {}, \"bytes\": {}, \"first_time\": {}, \"last_time\": {}, "
      "\"by_id\": {{{}}}}}\n",
      s.events, s.stored, s.bytes, time(s.first), time(s.last), ids);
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
    bool stored = gen.append_event(buf, id, tt);
    auto it = s.by_id.find(id);
    if (it == s.by_id.end()) it = s.by_id.emplace(std::string(id), Counts{}).first;
    ++it->second.written;
    it->second.stored += stored;
    s.stored += stored;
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
