/*
 * Turns seeded random choices into the XML text of single audit events. The constructor builds
 * fixed pools of users, clients and paths from one seed, and events then draw on those pools with
 * a second generator, so two runs can share an identity without repeating events. A caller takes
 * an ID from pick_id and passes it to append_event, which formats the time and goes on to
 * append_tricky or build_event. build_event finds the body function for the ID, lets it fill a
 * scratch string, and wraps the result in the System header. The random draws share one stream, so
 * adding, removing or reordering a draw changes all the output after it.
 */
#include "gen_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "gen_text.h"

namespace gen {

// The constructor hands these out in order to the first users, before it makes up any names. It
// compares with the spelling "Administrator" to assign that account's RID.
const Pool SERVICE_ACCOUNTS = {"svc_backup", "svc_scan", "svc_sql", "Administrator"};
const Pool TOP_DIRS = {"projects", "home",   "finance", "hr",     "engineering",
                       "scratch",  "shared", "archive", "builds", "media"};

namespace {

// Windows audit keywords: the two values differ in the bit that marks success or failure.
// build_event picks one from the body's failed flag, together with the matching Result text.
constexpr std::string_view KW_SUCCESS = "0x8020000000000000";
constexpr std::string_view KW_FAILURE = "0x8010000000000000";

// The IDs that count as mapped in the result of build_event. An ID can have a body function and
// still be absent here, as 4670, 5145 and 4664 are.
constexpr std::array<std::string_view, 9> STORED_IDS = {"4656", "4624", "4625", "4634", "4659",
                                                        "4660", "4663", "4719", "4907"};

const Pool FIRST = {"alice",  "bob",   "carol", "dave",    "erin",   "frank",  "grace",
                    "heidi",  "ivan",  "judy",  "mallory", "niaj",   "olivia", "peggy",
                    "rupert", "sybil", "trent", "victor",  "walter", "yolanda"};
const Pool LAST = {"smith",  "jones",  "brown", "miller", "davis",
                   "garcia", "wilson", "moore", "taylor", "thomas"};
// Repeated entries act as weights: CORP fills three of the five slots.
const Pool DOMAINS = {"CORP", "CORP", "CORP", "LAB", "EXAMPLE"};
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
// Weighted by repetition too: NTLM_V2 and KRB5 have two slots each, NTLM_V1 one.
const Pool AUTH_PKGS = {"NTLM_V2", "NTLM_V2", "KRB5", "KRB5", "NTLM_V1"};
const Pool AUDIT_POLICY_NAMES = {"Audit Disabled", "Audit Enabled", "Audit Policy Modified"};
const Pool SDDLS = {"O:BAG:DUD:(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;DU)",
                    "O:BAG:DUD:(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;DU)S:(AU;SA;FA;;;WD)",
                    "O:BAG:DUD:(A;OICI;FA;;;WD)S:(AU;SAFA;0x10000;;;WD)",
                    "O:BAG:DUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)S:(AU;FA;FA;;;WD)"};

// One consistent set of access values for an open event. The views point at string literals, so
// copying a row is cheap and its fields can be replaced freely.
struct Access4656 {
  std::string_view access_list, mask, desired, attributes, object_type;
};
// Each mask is the OR of the rights in its access list: %%4416 is 0x1 and %%4423 is 0x80, so the
// second row has 0x81. A new row must keep list, mask and text in step.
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

// The event name is part of the row because it also decides in access_object whether an
// InformationSet item follows.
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
// Status, reason code and text describe the same cause, so a failed logon takes all three from one
// row.
const std::vector<Failure> FAILURES = {
    {"0xC000006D", "%%2313", "Unknown user name or bad password."},
    {"0xC000006E", "%%2312", "User not allowed to logon at this computer."},
    {"0xC0000072", "%%2310", "Account currently disabled."},
    {"0xC0000234", "%%2307", "Account locked out."},
    {"0xC0000071", "%%2309", "The specified account's password has expired."},
};

bool is_stored_id(std::string_view id) {
  return std::find(STORED_IDS.begin(), STORED_IDS.end(), id) != STORED_IDS.end();
}

// A version 4 UUID in lowercase hex, as ONTAP prints cluster and SVM UUIDs.
std::string uuid4(Rng& r) {
  // The two draws happen in this order, the high half first, since each declarator is evaluated
  // fully before the next.
  std::uint64_t hi = r.next(), lo = r.next();
  // Bits 12 to 15 become the first digit of the third group, which holds the version: 4.
  hi = (hi & ~0xf000ULL) | 0x4000ULL;
  // The top two bits become binary 10, the variant, so the fourth group starts with 8, 9, a or b;
  // a drawn f turns into b.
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

// One Data item; `value` goes in as it is, already escaped.
void data(std::string& out, std::string_view name, std::string_view value) {
  out += "<Data Name=\"";
  out += name;
  out += "\">";
  out += value;
  out += "</Data>";
}

// A null object_name means that the pool path is used. The result is a view, so the entry or
// string behind it must outlive its use.
std::string_view name_of(const PathEntry& p, const std::string* object_name) {
  return object_name ? std::string_view(*object_name) : std::string_view(p.name);
}

}  // namespace

// Pools come from the local generator seeded with pool_seed, events from rng_ seeded with
// event_seed. Changing only event_seed keeps the computer, users, clients and paths but gives
// other events.
Generator::Generator(const Options& o, std::uint64_t pool_seed, std::uint64_t event_seed,
                     bool entities_defined)
    : o_(o), rng_(event_seed), entities_defined_(entities_defined) {
  Rng r(pool_seed);
  std::string cluster = uuid4(r), svm_uuid = uuid4(r);
  // The SVM name comes from the options and may hold markup characters, so it is escaped once
  // here; the UUIDs are only hex digits and dashes.
  computer_ = xml_escape(cluster + "/" + o.svm);
  computer_uuid_ = cluster + "/" + svm_uuid;
  // Each of the three numbers lies between one and four billion, which stays below 2^32, the limit
  // of a SID subauthority.
  std::string dom_sid =
      fmt::format("S-1-5-21-{}-{}-{}", 1'000'000'000 + r.below(3'000'000'000),
                  1'000'000'000 + r.below(3'000'000'000), 1'000'000'000 + r.below(3'000'000'000));
  static const std::vector<std::string_view> GIDS = {"100", "1000", "1001", "2000", "65534"};
  for (int i = 0; i < o.users; ++i) {
    std::string name;
    // With fewer users than service accounts only the first ones appear: two users gives
    // svc_backup and svc_scan.
    if (std::size_t(i) < SERVICE_ACCOUNTS.size()) {
      name = SERVICE_ACCOUNTS[i];
    } else {
      name = fmt::format("{}.{}", r.pick(FIRST), r.pick(LAST));
      // The number makes equal names rarer but does not rule them out; the SID and Unix uid still
      // tell users apart because they are derived from i.
      if (r.chance(0.3)) name += std::to_string(r.below(100));
    }
    // A local account has the SVM's name in capitals as its domain, in place of one from the pool.
    bool local = r.chance(0.05);
    std::string domain = local ? to_upper(o.svm) : std::string(r.pick(DOMAINS));
    // RID 500 is the built-in Administrator on Windows. Other accounts count up from 1100, so the
    // user at index 4 gets 1104.
    int rid = name == "Administrator" ? 500 : 1100 + i;
    // Name and domain are escaped when stored because data() writes values unchanged; the event
    // functions must not escape them again.
    users_.push_back({xml_escape(name), fmt::format("{}-{}", dom_sid, rid), xml_escape(domain),
                      std::to_string(10000 + i), std::string(r.pick(GIDS)),
                      local ? "true" : "false"});
  }
  for (int i = 0; i < o.clients; ++i) {
    // Clients 3, 7, 11 and so on come from a range reserved for documentation, the others from
    // private address space. The last octet avoids 0 and 255.
    clients_.push_back(
        i % 4 == 3 ? fmt::format("192.0.2.{}", 1 + r.below(254))
                   : fmt::format("10.{}.{}.{}", r.below(256), r.below(256), 1 + r.below(254)));
  }
  for (int i = 0; i < o.paths; ++i) {
    // Paths have the form "(vol3);/projects/...". share_check cuts them apart by position after
    // the closing parenthesis, so a change of form must be made there too.
    std::string p =
        fmt::format("(vol{});/{}", 1 + r.below(std::uint64_t(o.volumes)), r.pick(TOP_DIRS));
    // The depth is drawn once, before the loop, and gives zero to three subdirectories.
    for (auto depth = r.below(4); depth > 0; --depth)
      fmt::format_to(std::back_inserter(p), "/{}", r.pick(SUB_DIRS));
    // About 15 percent of the paths end at a directory; the rest get a file name such as
    // report_0042.pdf.
    if (r.chance(0.15)) {
      paths_.push_back({std::move(p), "Directory"});
    } else {
      fmt::format_to(std::back_inserter(p), "/{}_{:04}.{}", r.pick(STEMS), r.below(10000),
                     r.pick(EXTS));
      paths_.push_back({std::move(p), "File"});
    }
  }
  // The start value comes from the pool generator, so it depends on pool_seed and not on
  // event_seed.
  handle_seq_ = 1 + r.below(1'000'000);
  double total = 0;
  // Running sums for pick_id: weights 5, 3 and 2 are stored as 5, 8 and 10.
  for (const auto& w : o.mix) cumulative_.push_back(total += w.weight);
}

// Picks an ID in proportion to its weight with one draw, by binary search in the running sums. The
// mix must not be empty and needs a positive weight.
std::string_view Generator::pick_id() {
  double x = rng_.uniform() * cumulative_.back();
  // Finds the first sum greater than x. With sums 5, 8 and 10, x = 5 gives index 1 and x = 4.9
  // gives index 0. An entry of weight zero repeats the sum before it and is passed over.
  auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), x);
  // If rounding makes x equal to the total, the search returns the end; the clamp brings it back
  // to the last entry.
  std::size_t i = std::min<std::size_t>(it - cumulative_.begin(), cumulative_.size() - 1);
  while (o_.mix[i].weight <= 0) --i;  // x can only land on a zero weight at an edge
  return o_.mix[i].id;
}

Generator::Stored Generator::append_event(std::string& out, std::string_view id, Micros t) {
  // The time is formatted before the choice of a tricky event, and with nanos set this uses a
  // draw; swapping the two lines would change the output for a given seed.
  std::string time_text = format_time_cached(t);
  // Testing the share first means that no draw is spent when tricky events are turned off.
  if (o_.tricky > 0 && rng_.chance(o_.tricky)) return append_tricky(out, id, t, time_text);
  return build_event(out, id, time_text, nullptr);
}

// Calendar formatting is done only when the second changes; events within the same second reuse
// the stored prefix and add their own fraction.
std::string Generator::format_time_cached(Micros t) {
  // Rounding down rather than toward zero keeps the fraction from 0 to 999999 for times before
  // 1970 as well: t = -1 gives second -1 and fraction 999999.
  Micros sec = floor_div(t, 1'000'000);
  if (sec != cached_second_) {
    cached_second_ = sec;
    cached_prefix_ = format_second(t);
  }
  std::string s = cached_prefix_;
  s += '.';
  append_uint(s, std::uint64_t(t - sec * 1'000'000), 6);
  // The three digits below a microsecond are random or zero. They cannot change the order of
  // events whose microseconds differ.
  if (o_.nanos) {
    append_uint(s, rng_.below(1000), 3);
  } else {
    s += "000";
  }
  s += 'Z';
  return s;
}

void Generator::handle(std::string& out) {
  // The counter advances by 1 to 7 per handle, so handles within a run ascend and do not repeat,
  // whatever the random parts after it are.
  handle_seq_ += 1 + rng_.below(7);
  append_uint(out, handle_seq_, 14);
  out += ";00;";
  append_hex(out, rng_.next() & 0xffffffff, 8);
  out += ';';
  append_hex(out, rng_.next() & 0xffffffff, 8);
}

// NFS events sometimes carry no Windows identity, only the Unix one.
void Generator::subject(std::string& out, std::string_view source) {
  const User& u = rng_.pick(users_);
  const std::string& ip = rng_.pick(clients_);
  out += "<Data Name=\"SubjectIP\" IPVersion=\"4\">";
  out += ip;
  out += "</Data><Data Name=\"SubjectUnix\" Uid=\"";
  out += u.uid;
  out += "\" Gid=\"";
  out += u.gid;
  out += "\" Local=\"";
  // The Local attribute is still open here, and both branches have to close it. For sources other
  // than CIFS, 40 percent of events stop after the Unix identity; CIFS skips the draw because the
  // source is tested first.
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

void Generator::target(std::string& out) {
  // User and client are drawn independently, so one user turns up at many addresses.
  const User& u = rng_.pick(users_);
  out += "<Data Name=\"IpAddress\" IPVersion=\"4\">";
  out += rng_.pick(clients_);
  out += "</Data><Data Name=\"IpPort\">";
  // Ports run from 49152 to 65151, inside the dynamic range that ends at 65535.
  append_uint(out, 49152 + rng_.below(16000));
  out += "</Data>";
  data(out, "TargetUserSid", u.sid);
  data(out, "TargetUserName", u.name);
  data(out, "TargetUserIsLocal", u.local);
  data(out, "TargetDomainName", u.domain);
}

// Writes the items that identify an object and uses up one handle. The name must already be fit
// for XML.
void Generator::object(std::string& out, std::string_view name, std::string_view type) {
  data(out, "ObjectServer", "Security");
  data(out, "ObjectType", type);
  out += "<Data Name=\"HandleID\">";
  handle(out);
  out += "</Data>";
  data(out, "ObjectName", name);
}

std::string_view Generator::file_source() {
  // A single draw split at 0.6 and 0.85 gives shares of 60, 25 and 15 percent.
  double x = rng_.uniform();
  return x < 0.6 ? "CIFS" : x < 0.85 ? "NFSv3" : "NFSv4";
}

// Maps an ID to the member function that writes its EventData. Some functions serve two IDs, which
// is why they receive the ID as well.
Generator::Writer Generator::writer_for(std::string_view id) {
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
  // An ID without an entry still yields a complete event, with only a subject in its body.
  return &Generator::subject_only;
}

Generator::Body Generator::open_object(std::string& out, std::string_view id,
                                       const std::string* object_name) {
  auto src = file_source();
  // A copy, not a reference, because the fields are overwritten below and the shared table must
  // stay as it is.
  Access4656 a = rng_.pick(ACCESS_4656);
  // The path is drawn even when object_name replaces its name, so both cases use the same number
  // of draws.
  const PathEntry& p = rng_.pick(paths_);
  std::string_view type = a.object_type;
  // With a pool path the object type has to agree with that path, so it overrides the row's type.
  // A caller's own name keeps the type from the row.
  if (!object_name) {
    type = p.type;
    if (p.type == "Directory") a.attributes = "Open a directory; ";
  }
  bool failed = rng_.chance(0.04);
  // This ID reports an open for deletion, so delete access replaces whatever row was drawn.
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

Generator::Body Generator::access_object(std::string& out, std::string_view,
                                         const std::string* object_name) {
  auto src = file_source();
  const Access4663& a = rng_.pick(ACCESS_4663);
  const PathEntry& p = rng_.pick(paths_);
  // An owned copy, since a stream suffix may be appended and the pool entry must not change.
  std::string name(name_of(p, object_name));
  std::string_view type = p.type;
  bool stream = rng_.chance(o_.stream_share);
  if (stream) {
    type = "Stream";
    // A name given by the caller stays exactly as passed; only the type then says that it is a
    // stream.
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
  // The extra draw happens only for this kind of event, so the number of draws depends on the row.
  if (a.event_name == "Set Object Attributes") data(out, "InformationSet", rng_.pick(INFO_SET));
  // The last flag tells build_event to report a stream event as not stored, even though 4663 is a
  // stored ID.
  return {a.event_name, src, failed, stream};
}

Generator::Body Generator::delete_object(std::string& out, std::string_view,
                                         const std::string* object_name) {
  auto src = file_source();
  const PathEntry& p = rng_.pick(paths_);
  subject(out, src);
  object(out, name_of(p, object_name), p.type);
  data(out, "InformationSet", rng_.pick(INFO_SET));
  return {"Delete Object", src};
}

Generator::Body Generator::logon(std::string& out, std::string_view, const std::string*) {
  // Logon type 3 is a network logon and 2 an interactive one, here in about 5 percent of events.
  bool network = rng_.chance(0.95);
  target(out);
  data(out, "AuthenticationPackageName", rng_.pick(AUTH_PKGS));
  data(out, "LogonType", network ? "3" : "2");
  return {"Logon", "CIFS"};
}

Generator::Body Generator::logon_failed(std::string& out, std::string_view, const std::string*) {
  const Failure& f = rng_.pick(FAILURES);
  target(out);
  data(out, "Status", f.status);
  data(out, "FailureReason", f.reason);
  data(out, "FailureReasonString", f.reason_string);
  data(out, "AuthenticationPackageName", rng_.pick(AUTH_PKGS));
  data(out, "LogonType", "3");
  // The third value marks failure, so every event from this function gets the failure keywords and
  // result.
  return {"Logon Failed", "CIFS", true};
}

Generator::Body Generator::logoff(std::string& out, std::string_view, const std::string*) {
  target(out);
  data(out, "LogonType", "3");
  return {"Logoff", "CIFS"};
}

// The actor is a fixed administrator account instead of a pool user, so subject() is not called.
Generator::Body Generator::policy_change(std::string& out, std::string_view, const std::string*) {
  data(out, "SubjectUserName", "admin");
  data(out, "SubjectUserSid", "65533-1001");
  data(out, "SubjectDomainName", "~");
  // Console changes have no network peer: the port item is written but left empty.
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

Generator::Body Generator::security_change(std::string& out, std::string_view id,
                                           const std::string* object_name) {
  std::string_view src = rng_.chance(0.8) ? "CIFS" : "NFSv4";
  const PathEntry& p = rng_.pick(paths_);
  subject(out, src);
  object(out, name_of(p, object_name), p.type);
  // Old and new descriptors are drawn separately and can turn out equal.
  data(out, "OldSD", rng_.pick(SDDLS));
  data(out, "NewSD", rng_.pick(SDDLS));
  return {
      id == "4907" ? "Auditing settings on object were changed" : "Permissions changed on object",
      src};
}

Generator::Body Generator::share_check(std::string& out, std::string_view, const std::string*) {
  const PathEntry& p = rng_.pick(paths_);
  // For "(vol3);/projects/a" the parenthesis is at 5: the volume is the four characters from 1,
  // "vol3", and the relative name starts at 7, "/projects/a", with its slash.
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

Generator::Body Generator::hard_link(std::string& out, std::string_view, const std::string*) {
  const PathEntry& p = rng_.pick(paths_);
  subject(out, "NFSv3");
  data(out, "ObjectName", p.name);
  data(out, "LinkName", p.name + ".lnk");
  return {"Hard Link Created", "NFSv3"};
}

Generator::Body Generator::subject_only(std::string& out, std::string_view, const std::string*) {
  subject(out, "CIFS");
  return {"Unknown Event", "CIFS"};
}

// Builds the event in one pass: the System header needs the body's name and result, so
// the body goes to a scratch string first.
Generator::Stored Generator::build_event(std::string& out, std::string_view id,
                                         std::string_view time_text,
                                         const std::string* object_name) {
  // The scratch string is a member reused for each event, so it must be emptied first or the
  // previous event's items would be repeated.
  body_.clear();
  // The body function makes its draws here and returns views for the name and source, which must
  // stay valid until they are copied into the header below.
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
  // The first value needs a stored ID and no stream, the second only no stream. A plain 4656 gives
  // true and true, 5145 gives false and true, and a 4663 on a stream gives false twice.
  return {is_stored_id(id) && !b.stream, !b.stream};
}

}  // namespace gen
