/*
 * Turns the command line into an Options value or throws a UsageError. parse_options walks the
 * arguments once from left to right, so a later option overwrites what an earlier one set, and
 * numbers go through parse_number, parse_share or parse_mix, which refuse text they cannot use in
 * full. What depends on several options, such as the default mix or the output that --append
 * needs, is settled after the loop, where their order no longer matters. Help alone does not
 * return: it prints and exits at once, whatever follows it.
 */
#include "gen_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "gen_events.h"

namespace gen {
namespace {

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

// Bounds that keep every count and time within its type: times stay before the year 10000,
// sizes and weights far below what a double or a 64-bit count can hold.
constexpr Micros MAX_STEP_US = 1'000'000'000'000'000;
// In MiB; this is about 1.05e15 bytes, below 2^53, so whole byte counts up to it are exact in a
// double.
constexpr double MAX_SIZE_MB = 1e9;
constexpr double MAX_WEIGHT = 1e9;

// The defaults, limits and IDs are repeated here by hand, so a change to Options, DEFAULT_MIX or
// the bounds above needs one here too.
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

// The whole text must be the number: "12x" stops at the x and fails, as do "", " 5", "+5", a value
// outside T's range, and "-1" for an unsigned T. For double, "nan" and "inf" do parse, so callers
// check the range themselves.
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
  // The range is tested in the positive and then negated, so that NaN, which fails both
  // comparisons, is refused too.
  if (!(v >= 0.0 && v <= 1.0)) throw UsageError(fmt::format("{}: must be between 0 and 1", opt));
  return v;
}

// Splits the list at commas and skips empty parts: "4663:5,,4624" gives 4663 the weight 5 and 4624
// its default 8. An ID listed twice stays as two entries.
std::vector<MixEntry> parse_mix(std::string_view text) {
  std::vector<MixEntry> mix;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = text.substr(0, comma);
    // The last part needs its own case: npos + 1 wraps to 0, which would keep the whole text and
    // loop forever.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto colon = part.find(':');
    // Without a colon, npos makes this the whole part.
    auto id = part.substr(0, colon);
    // all_of is true for an empty range, so the empty ID of ":5" is tested separately.
    if (id.empty() ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw UsageError(fmt::format("--mix: event ID must be digits: '{}'", id));
    }
    double w = 1.0;
    // A colon promises a weight: "4663:" fails in parse_number instead of falling back to the
    // default.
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
  // Single weights may be zero, but not all of them: "4663:0,4624:1" passes, while "4663:0" and an
  // empty list add up to 0 and throw.
  double total = 0;
  for (const auto& m : mix) total += m.weight;
  if (total <= 0) throw UsageError("--mix needs an ID with a positive weight");
  return mix;
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Only long options are split, at the first "=", so a value may hold more of them. "-o=x"
    // stays whole and ends as an unknown option.
    if (arg.starts_with("--")) {
      if (auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    // Call this at most once per option: without an inline value it advances `i`, so that the loop
    // skips the argument used. That argument is taken even when it starts with a dash, as in "-o
    // -".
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
      // Tells a given 1000 from the default 1000, which matters with --size-mb.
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
      // A second list replaces the first; they are not merged.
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
      // Negated for NaN as in parse_share; infinity fails the upper bound.
      if (!(*o.size_mb > 0 && *o.size_mb <= MAX_SIZE_MB)) {
        throw UsageError(fmt::format("--size-mb must be above 0 and at most {}", MAX_SIZE_MB));
      }
    } else if (name == "-o" || name == "--output") {
      o.output = std::string(value());
    } else if (name == "--append") {
      flag();
      o.append = true;
    } else if (name == "--summary") {
      // A path counts only after "=". In "--summary out.json" the second word is read as an option
      // of its own and refused.
      o.summary = inline_value ? std::string(*inline_value) : std::string("-");
    } else {
      throw UsageError(fmt::format("unknown option '{}' (see --help)", arg));
    }
  }
  // parse_mix never returns an empty list, so empty means that no mix was given.
  if (o.mix.empty()) {
    for (const auto& d : DEFAULT_MIX) o.mix.push_back({std::string(d.id), d.weight});
  }
  // Reads a global defined in another source file, so this function must not run during static
  // initialization.
  o.users = std::max<int>(o.users, int(SERVICE_ACCOUNTS.size()) + 1);
  // Checked last because -o may follow --append; "-" is also the default, so leaving -o out fails
  // here too.
  if (o.append && o.output == "-") throw UsageError("--append needs --output PATH");
  return o;
}

}  // namespace gen
