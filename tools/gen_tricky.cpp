// Tricky events: the same event written in unusual but legal XML, which a reader must take
// for the plain one.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gen_events.h"
#include "gen_text.h"

namespace gen {
namespace {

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

// SubjectUnix with its attributes the other way round: Local, Gid, Uid, Name.
void reorder_unix_attributes(std::string& ev) {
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

}  // namespace

Generator::Stored Generator::append_tricky(std::string& out, std::string_view id, Micros t,
                                           std::string time_text) {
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
  Stored stored = build_event(ev, id, time_text, object_name ? &*object_name : nullptr);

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

}  // namespace gen
