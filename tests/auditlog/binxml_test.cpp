// The binary XML decoder on records built here token by token: every value type as Windows
// renders it, the tokens a template may hold, templates and names referred to by offset, and
// hostile records that must cost no more than a damaged one.
#include "auditlog/binxml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/binxml_bytes.h"

using testing_support::Bin;

namespace {

constexpr std::uint32_t AT = 512;  // where records begin in a chunk

// Gives the low n bytes of v, lowest first: le(4663, 2) is 0x37, 0x12, since 4663 is 0x1237.
// Callers cast a negative number to the unsigned type of its width, so it arrives as two's
// complement. n may be at most 8, as a shift by 64 bits is undefined.
std::vector<std::uint8_t> le(std::uint64_t v, int n) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < n; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
  return out;
}
// Writes each code unit low byte first, with neither a length nor a closing NUL. Surrogates are
// not checked, which lets a lone one reach the decoder.
std::vector<std::uint8_t> utf16(const std::u16string& s) {
  std::vector<std::uint8_t> out;
  for (char16_t c : s) {
    out.push_back(std::uint8_t(c));
    out.push_back(std::uint8_t(c >> 8));
  }
  return out;
}

// What the decoder reports, as compact text: <name a="v">text</name>, names as "{uri}local".
class Render final : public xml::Handler {
 public:
  void start_element(const char* name, const char** attributes) override {
    std::string n(name);
    // A name without the separator has no namespace and is written without braces.
    if (auto cut = n.find(xml::NAMESPACE_SEPARATOR); cut != std::string::npos) {
      n = "{" + n.substr(0, cut) + "}" + n.substr(cut + 1);
    }
    out += "<" + n;
    // The array alternates name and value and ends in a null pointer, hence the step of two.
    for (const char** a = attributes; *a != nullptr; a += 2) {
      out += std::string(" ") + a[0] + "=\"" + a[1] + "\"";
    }
    out += ">";
    // end_element() is given no name, so the open ones are kept as a stack. Each end must follow
    // its start, as back() on an empty stack is undefined.
    names_.push_back(n);
  }
  void end_element() override {
    out += "</" + names_.back() + ">";
    names_.pop_back();
  }
  // Nothing is escaped, so a decoded ampersand shows as a bare one, and text, entities and CDATA
  // run together in the output.
  void text(const char* data, std::size_t length) override { out.append(data, length); }

  std::string out;

 private:
  std::vector<std::string> names_;
};

// Holds one chunk, its serial and one decoder for the length of a test. gtest builds a new fixture
// for each test, so nothing the decoder keeps passes from one test to the next; within a test it
// is reused, and the serial tells it when the chunk is another.
class BinxmlTest : public ::testing::Test {
 protected:
  // Decodes `record` placed at AT in an otherwise empty chunk.
  std::string decode(Bin& record, binxml::Findings* findings = nullptr) {
    place(record);
    Render render;
    // The range ends with the record's last byte, not with the chunk. If the decoder throws, the
    // exception passes through and findings stays as it was.
    auto found = decoder_.decode(chunk(), AT, AT + std::uint32_t(record.bytes().size()), render);
    if (findings != nullptr) *findings = found;
    return render.out;
  }
  // Clears the whole chunk first, so that nothing of the previous case is left for an offset to
  // hit. The record has to fit in the 65,024 bytes from AT to the end, since the copy does not
  // check.
  void place(Bin& record) {
    std::fill(chunk_.begin(), chunk_.end(), 0);
    std::copy(record.bytes().begin(), record.bytes().end(), chunk_.begin() + AT);
    // With the old serial, all the cases of a loop would draw on one chunk's budget.
    ++serial_;
  }
  binxml::Chunk chunk() const { return {chunk_, serial_}; }

  // A record of one template <E>%0</E> with the value `bytes` of type `type`.
  static Bin one_value(std::uint8_t type, const std::vector<std::uint8_t>& bytes) {
    Bin r;
    r.fragment();
    // The template body's names are inline: build it at its final offset.
    std::uint32_t body_at = r.pos() + 10 + 24;
    // The 10 bytes are the part of the instance token ahead of the template definition, the 24 the
    // definition's own header; the body follows them.
    Bin b(body_at);
    b.fragment().open(u"E").close_start().sub(0, type).end().eof();
    std::uint32_t definition;
    r.instance(b.bytes(), definition).values({{type, bytes}}).eof();
    return r;
  }

  // 64 KiB, the size of a chunk in an event log file. Template and name offsets count from its
  // start, not from the record's.
  std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(65536);
  std::uint64_t serial_ = 1;
  binxml::Decoder decoder_;
};

TEST_F(BinxmlTest, TypedValuesAreRenderedAsWindowsRendersThem) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::vector<std::uint8_t> bytes;
    const char* want;
  };
  // 2024-01-02T03:04:05.1234567Z as 100 ns ticks since 1601.
  const std::uint64_t filetime = 133'486'382'451'234'567ULL;
  // Revision 1, the number of sub-authorities, then the authority 5 in six bytes, highest first.
  // The sub-authorities follow as 32-bit numbers, lowest byte first, and their number must agree
  // with the second byte.
  std::vector<std::uint8_t> sid = {1, 5, 0, 0, 0, 0, 0, 5};
  for (std::uint32_t sub : {21u, 1u, 2u, 3u, 500u}) {
    auto b = le(sub, 4);
    sid.insert(sid.end(), b.begin(), b.end());
  }
  sid[1] = 5;
  std::vector<std::uint8_t> systemtime;
  // The eight fields are year, month, day of the week, day, hour, minute, second and millisecond.
  // The first 2 is therefore Tuesday and the second the day of the month.
  for (std::uint16_t v : {2024, 1, 2, 2, 3, 4, 5, 678}) {
    auto b = le(v, 2);
    systemtime.insert(systemtime.end(), b.begin(), b.end());
  }
  // The bytes are as stored, the text as expected. Int8 0xfb is 251 - 256 = -5; the first three
  // fields of a GUID are stored lowest byte first and the rest in order; a SizeT takes its width
  // from the number of bytes; the seven digits of a FILETIME's ticks are padded to nine.
  const Case cases[] = {
      {"String", 0x01, utf16(u"a&b"), "a&b"},
      {"String ending in NULs", 0x01, utf16(std::u16string(u"x\0\0", 3)), "x"},
      {"AnsiString", 0x02, {'a', 0xe9, 0}, "a\xc3\xa9"},
      {"Int8", 0x03, {0xfb}, "-5"},
      {"UInt8", 0x04, {200}, "200"},
      {"Int16", 0x05, le(std::uint16_t(-300), 2), "-300"},
      {"UInt16", 0x06, le(4663, 2), "4663"},
      {"Int32", 0x07, le(std::uint32_t(-70000), 4), "-70000"},
      {"UInt32", 0x08, le(4000000000u, 4), "4000000000"},
      {"Int64", 0x09, le(std::uint64_t(-1), 8), "-1"},
      {"UInt64", 0x0a, le(18446744073709551615ULL, 8), "18446744073709551615"},
      {"Real32", 0x0b, {0, 0, 0xc0, 0x3f}, "1.5"},
      {"Real64", 0x0c, {0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f}, "0.1"},
      {"Bool", 0x0d, le(1, 4), "true"},
      {"Bool false", 0x0d, le(0, 4), "false"},
      {"Binary", 0x0e, {0x0a, 0xff, 0x00}, "0AFF00"},
      {"GUID",
       0x0f,
       {0x68, 0xa1, 0xb2, 0x3c, 0x19, 0xfe, 0x4e, 0x4a, 0xbd, 0xad, 0xdc, 0xf4, 0x22, 0xf1, 0x34,
        0x73},
       "{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}"},
      {"SizeT of 8 bytes", 0x10, le(0x1f, 8), "0x1f"},
      {"SizeT of 4 bytes", 0x10, le(0xabc, 4), "0xabc"},
      {"FILETIME", 0x11, le(filetime, 8), "2024-01-02T03:04:05.123456700Z"},
      {"SYSTEMTIME", 0x12, systemtime, "2024-01-02T03:04:05.678000000Z"},
      {"SID", 0x13, sid, "S-1-5-21-1-2-3-500"},
      {"HexInt32", 0x14, le(1, 4), "0x1"},
      {"HexInt64", 0x15, le(0x8020000000000000ULL, 8), "0x8020000000000000"},
      {"NULL", 0x00, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bin r = one_value(c.type, c.bytes);
    // The element stays even for NULL, because the body uses a normal substitution and not an
    // optional one.
    EXPECT_EQ(decode(r), std::string("<E>") + c.want + "</E>");
  }
}

TEST_F(BinxmlTest, Utf16IsConvertedExactlyAndAnUnpairedSurrogateBecomesTheReplacement) {
  struct Case {
    const char* name;
    std::u16string text;
    const char* want;
    std::size_t replaced;
  };
  // U+1F600 is stored as the pair D83D DE00 and must come out as one four-byte UTF-8 sequence.
  // With D83D alone before a y, only the surrogate is replaced and the y survives. Line breaks are
  // not normalized.
  const Case cases[] = {
      {"beyond the BMP", u"\U0001F600 \U000103FE", "\xf0\x9f\x98\x80 \xf0\x90\x8f\xbe", 0},
      {"line breaks", u"a\r\nb\rc\n", "a\r\nb\rc\n", 0},
      {"a lone high surrogate", std::u16string(u"x") + char16_t(0xd83d) + u"y", "x\xef\xbf\xbdy",
       1},
      {"a lone low surrogate at the end", std::u16string(u"x") + char16_t(0xde00), "x\xef\xbf\xbd",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bin r = one_value(0x01, utf16(c.text));
    binxml::Findings found;
    EXPECT_EQ(decode(r, &found), std::string("<E>") + c.want + "</E>");
    EXPECT_EQ(found.replaced_surrogates, c.replaced);
  }
}

TEST_F(BinxmlTest, TemplateTokensRenderAsTheEventsXml) {
  // <Event xmlns="ONTAP"><System a="%0" b="%1"><Opt>%2</Opt><Arr>%3</Arr></System>
  //   <EventData n="1, 2">text&amp;&#x263A;<![CDATA[<c>]]><?pi data?>%4</EventData></Event>
  // %0 a NULL optional attribute (left out), %1 an empty normal one and %6 an empty optional
  // one (both kept), %2 a NULL optional value in an element (left out, text and all), %3 a
  // string array (an element per item), %4 binary XML.
  Bin r;
  r.fragment();
  std::uint32_t body_at = r.pos() + 10 + 24;
  Bin b(body_at);
  // The true goes with an element that has attributes; those without any leave it out.
  b.fragment().open(u"Event", true).attribute(u"xmlns");
  b.text(u"http://www.netapp.com/schemas/ONTAP/2007/AuditLog").close_start();
  // a and c are both optional, but only a vanishes: value 0 is of the NULL type, while value 6 is
  // a string of no bytes.
  b.open(u"System", true).attribute(u"a").opt(0).attribute(u"b").sub(1).attribute(u"c").opt(6);
  b.close_start();
  b.open(u"Opt").close_start().text(u"gone").opt(2).end();
  // 0x81 is the string type 0x01 with the array bit 0x80. In element content the whole element is
  // repeated for each item.
  b.open(u"Arr").close_start().sub(3, 0x81).end();
  b.end();
  // An array of UInt16 (0x06 with the array bit) inside an attribute cannot repeat an element, so
  // its items are joined as "1, 2".
  b.open(u"EventData", true).attribute(u"n").sub(5, 0x86).close_start();
  // 0x09 refers to an entity by name, 0x08 to a character by its code.
  b.text(u"text").u8(0x09).name(u"amp").u8(0x08).u16(0x263a);
  b.u8(0x07).u16(3).units(u"<c>");
  // A processing instruction, target and then data, is read past and must leave no trace in the
  // output.
  b.u8(0x0a).name(u"pi").u8(0x0b).u16(4).units(u"data");
  b.sub(4, 0x21).end();
  b.end().eof();
  std::uint32_t definition;
  r.instance(b.bytes(), definition);
  // Each item ends in a NUL, giving "x" and "y z". The explicit length of 6 is needed, as the
  // string would otherwise end at the first NUL.
  std::vector<std::uint8_t> array = utf16(std::u16string(u"x\0y z\0", 6));
  // The values begin after a 4-byte count and seven descriptors of 4 bytes each. The three before
  // the array are empty, so the nested XML starts right after the array's 12 bytes. Another value
  // in the list changes the 7.
  std::uint32_t values_at = r.pos() + 4 + 7 * 4;
  // The nested binary XML of %4: elements of its own, no template, in the scope of Event.
  Bin inner(values_at + std::uint32_t(array.size()));
  inner.fragment().open(u"Inner").close_start().text(u"deep").end().eof();
  r.values({{0x00, {}},
            {0x01, {}},
            {0x00, {}},
            {0x81, array},
            {0x21, inner.bytes()},
            {0x86, {1, 0, 2, 0}},
            {0x01, {}}});
  r.eof();
  const std::string ontap = "{http://www.netapp.com/schemas/ONTAP/2007/AuditLog}";
  // Inner declares no namespace and must take Event's default one. The attributes have no prefix
  // and so no namespace, and xmlns itself is not reported as an attribute.
  EXPECT_EQ(decode(r), "<" + ontap + "Event><" + ontap + "System b=\"\" c=\"\"><" + ontap +
                           "Arr>x</" + ontap + "Arr><" + ontap + "Arr>y z</" + ontap + "Arr></" +
                           ontap + "System><" + ontap +
                           "EventData n=\"1, 2\">text&\xe2\x98\xba<c><" + ontap + "Inner>deep</" +
                           ontap + "Inner></" + ontap + "EventData></" + ontap + "Event>");

  // The reader's decoder takes ONTAP's namespace (and none) as Windows' own.
  binxml::Decoder aliased({"http://www.netapp.com/schemas/ONTAP/2007/AuditLog", ""}, "urn:windows");
  Render render;
  // The chunk still holds the record that decode() placed above.
  aliased.decode(chunk(), AT, AT + std::uint32_t(r.bytes().size()), render);
  // rfind with position 0 matches only at the start, so this tests a prefix.
  EXPECT_EQ(render.out.rfind("<{urn:windows}Event><{urn:windows}System b=\"\" c=\"\">", 0), 0u)
      << render.out;
  EXPECT_NE(render.out.find("<{urn:windows}Inner>deep</{urn:windows}Inner>"), std::string::npos)
      << render.out;
}

TEST_F(BinxmlTest, TemplatesAndNamesAreReferredToByOffsetInLaterRecords) {
  Bin first;
  first.fragment();
  std::uint32_t body_at = first.pos() + 10 + 24;
  Bin b(body_at);
  b.fragment().open(u"E", true).attribute(u"Name").text(u"ObjectName").close_start();
  b.sub(0).end().eof();
  std::uint32_t definition;
  first.instance(b.bytes(), definition).values({{0x01, utf16(u"one")}}).eof();
  std::uint32_t second_at = AT + std::uint32_t(first.bytes().size());
  // Built at its true offset right behind the first record, and holding no template or name of its
  // own.
  Bin second(second_at);
  second.fragment().instance_of(definition).values({{0x01, utf16(u"two")}}).eof();

  // Both records are copied by hand, because place() would wipe the first one on storing the
  // second.
  std::fill(chunk_.begin(), chunk_.end(), 0);
  std::copy(first.bytes().begin(), first.bytes().end(), chunk_.begin() + AT);
  std::copy(second.bytes().begin(), second.bytes().end(), chunk_.begin() + second_at);
  Render one, two;
  decoder_.decode(chunk(), AT, second_at, one);
  decoder_.decode(chunk(), second_at, second_at + std::uint32_t(second.bytes().size()), two);
  EXPECT_EQ(one.out, "<E Name=\"ObjectName\">one</E>");
  EXPECT_EQ(two.out, "<E Name=\"ObjectName\">two</E>");
}

TEST_F(BinxmlTest, HostileRecordsAreDamagedAndReportNothing) {
  struct Case {
    const char* name;
    std::function<Bin()> make;
  };
  // Wraps a body in an otherwise sound record, so that a case states only what is wrong with it.
  auto with_body = [](std::function<void(Bin&)> body,
                      std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> values) {
    Bin r;
    r.fragment();
    Bin b(r.pos() + 10 + 24);
    body(b);
    std::uint32_t definition;
    r.instance(b.bytes(), definition).values(values).eof();
    return r;
  };
  const Case cases[] = {
      {"a template outside the chunk",
       [] {
         Bin r;
         // The offset is inside the chunk, but a 24-byte definition header from 65530 would run
         // past 65536.
         r.fragment().instance_of(65530).values({}).eof();
         return r;
       }},
      {"a name outside the chunk",
       [] {
         Bin r;
         // An opening element token written field by field, because its name offset, 70000, has to
         // lie beyond the 65,536 bytes of the chunk.
         r.fragment().u8(0x01).u16(0xffff).u32(0).u32(70000).close_empty().eof();
         return r;
       }},
      {"a template that instantiates itself",
       [] {
         Bin r;
         r.fragment();
         // The place where instance() will put the definition, worked out beforehand so that the
         // body can refer to the template it belongs to.
         std::uint32_t definition = r.pos() + 10;
         Bin b(definition + 24);
         b.fragment().instance_of(definition).values({}).eof();
         std::uint32_t d;
         r.instance(b.bytes(), d).values({}).eof();
         return r;
       }},
      {"elements nested too deep",
       [&] {
         return with_body(
             [](Bin& b) {
               b.fragment();
               // All 100 elements are closed again, which leaves the depth as the only thing
               // wrong.
               for (int i = 0; i < 100; ++i) b.open(u"E").close_start();
               for (int i = 0; i < 100; ++i) b.end();
               b.eof();
             },
             {});
       }},
      {"a substitution without its value",
       [&] {
         return with_body([](Bin& b) { b.fragment().open(u"E").close_start().sub(3).end().eof(); },
                          {{0x01, utf16(u"x")}});
       }},
      {"a value that expands beyond what an event may hold",
       [&] {
         return with_body(
             [](Bin& b) {
               b.fragment().open(u"E").close_start();
               // 2,000 uses of a 5,000-character value make 10,000,000 characters from a value of
               // 10,000 bytes.
               for (int i = 0; i < 2000; ++i) b.sub(0);
               b.end().eof();
             },
             {{0x01, utf16(std::u16string(5000, u'x'))}});
       }},
      {"an undefined entity",
       [&] {
         return with_body(
             [](Bin& b) {
               b.fragment().open(u"E").close_start().u8(0x09).name(u"xxe").end().eof();
             },
             {});
       }},
      {"an element left open",
       [&] { return with_body([](Bin& b) { b.fragment().open(u"E").close_start(); }, {}); }},
      {"an integer of the wrong size",
       [] {
         return one_value(0x06, {1, 2, 3});
       }},
      {"an unknown value type", [] { return one_value(0x1f, {1}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bin r = c.make();
    place(r);
    Render render;
    // Each case is placed under a new serial, so a failure here cannot stem from the budget an
    // earlier case used.
    EXPECT_THROW(decoder_.decode(chunk(), AT, AT + std::uint32_t(r.bytes().size()), render),
                 binxml::Damaged);
    // The damage may come after elements that were read well, so the decoder has to hold its
    // events back until the whole record is decoded.
    EXPECT_EQ(render.out, "") << "a broken record reports nothing";
  }
}

// Records that expand far beyond their size, one after another in a chunk: the chunk's budget
// ends them, at once for the records after the one that spent it, and the work stays in it.
TEST_F(BinxmlTest, HostileRecordsSpendTheirChunksBudgetAndNoMore) {
  struct Case {
    const char* name;
    // A record at `at`; `first` is where the first one begins.
    std::function<std::vector<std::uint8_t>(std::uint32_t at, std::uint32_t first)> make;
  };
  // The sizes multiply: 500 x 500 is 250,000 elements, 7 to the 7th is 823,543, and 300 names of
  // 20,000 characters are 6,000,000.
  const Case cases[] = {
      {"500 x 500 elements from one template",
       [](std::uint32_t at, std::uint32_t) { return testing_support::fan_out(at, 500, 2); }},
      {"templates 7 deep fanning out 7 ways",
       [](std::uint32_t at, std::uint32_t) { return testing_support::fan_out(at, 7, 7); }},
      // Defined by the first record, used again by the later ones.
      {"a 20,000-character name 300 times",
       [](std::uint32_t at, std::uint32_t first) {
         if (at == first) return testing_support::long_names(at, 20000, 300);
         Bin r(at);
         // The definition lies 14 bytes into the first record, after the 4-byte fragment header
         // and 10 bytes of the instance token.
         return r.fragment().instance_of(first + 14).values({}).eof().bytes();
       }},
      {"an array in an array",
       [](std::uint32_t at, std::uint32_t) {
         Bin r(at);
         r.fragment();
         Bin b(r.pos() + 10 + 24);
         b.fragment().open(u"A").close_start().sub(0, 0x81);
         b.open(u"B").close_start().sub(1, 0x81).end().end().eof();
         std::uint32_t definition;
         // 24,000 zero bytes are 12,000 empty strings. B repeats for each item inside every A,
         // which asks for 144,000,000 elements. The two arrays take 48,000 bytes, so only one such
         // record fits in the chunk.
         const std::vector<std::uint8_t> empty_items(24000, 0);
         return r.instance(b.bytes(), definition)
             .values({{0x81, empty_items}, {0x81, empty_items}})
             .eof()
             .bytes();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chunk holds as many of the records as fit, up to 1,000.
    std::fill(chunk_.begin(), chunk_.end(), 0);
    ++serial_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> records;
    for (std::uint32_t at = AT; records.size() < 1000;) {
      std::vector<std::uint8_t> bytes = c.make(at, AT);
      if (at + bytes.size() > chunk_.size()) break;
      std::copy(bytes.begin(), bytes.end(), chunk_.begin() + at);
      records.push_back({at, at + std::uint32_t(bytes.size())});
      at += std::uint32_t(bytes.size());
    }
    ASSERT_FALSE(records.empty());
    // A new decoder for each case starts the work counters at zero, which the limits below rely
    // on.
    binxml::Decoder decoder;
    // Index of the first record that ran over the budget; empty until then.
    std::optional<std::size_t> spent;
    for (std::size_t i = 0; i < records.size(); ++i) {
      Render render;
      const std::uint64_t steps = decoder.work().steps;
      try {
        decoder.decode(chunk(), records[i].first, records[i].second, render);
        EXPECT_FALSE(spent) << "record " << i << " decoded after the budget was spent";
      } catch (const binxml::OverBudget&) {
        EXPECT_EQ(render.out, "");
        if (spent) {
          // Once the budget is gone, a record must be refused before a single step is taken.
          EXPECT_EQ(decoder.work().steps, steps) << "record " << i << " cost work";
        } else {
          spent = i;
        }
      }
    }
    EXPECT_TRUE(spent.has_value()) << records.size() << " records within the budget";
    // Steps stop one past the budget; output one piece past it (a value or a name).
    EXPECT_LE(decoder.work().steps, binxml::MAX_CHUNK_STEPS + 1);
    // A UTF-16 unit takes at most 3 bytes in UTF-8, so the margin covers a piece of 65,536 units.
    EXPECT_LE(decoder.work().output, binxml::MAX_CHUNK_OUTPUT + 3 * 65536);
    // Another chunk has a budget of its own: the first record is read again as it was.
    ++serial_;
    Render render;
    // The bytes are unchanged, so the outcome must be too: if a later record spent the budget, the
    // first one decodes again; if the first spent it alone, it does so again.
    if (spent && *spent > 0) {
      EXPECT_NO_THROW(decoder.decode(chunk(), records[0].first, records[0].second, render));
    } else {
      EXPECT_THROW(decoder.decode(chunk(), records[0].first, records[0].second, render),
                   binxml::OverBudget);
    }
  }
}

}  // namespace
