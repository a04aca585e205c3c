/*
 * Parses small literal documents and compares the names, text, search results and error messages
 * that come out. The tree tests go through Fixture, which registers the element names before
 * parsing, so that elements can be looked up by the ids it holds. Malformed and hostile input goes
 * through error_of, which turns the exception into text to compare. The last two tests drive
 * xml::Parser with handlers of their own, one that throws from a callback and one that builds a
 * tree from a file.
 */
#include "auditlog/xml.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "support/support.h"
#include "support/xml_document.h"

using namespace testing_support;

namespace {

constexpr const char* NS = "urn:test";

struct Fixture {
  xml::NameTable names;
  xml::NameId a, b, c, item;
  Fixture() {
    a = names.add(xml::qualified_name(NS, "a"));
    b = names.add(xml::qualified_name(NS, "b"));
    // Unlike a, b and item, this name matches only where no default namespace applies, as after
    // xmlns=''.
    c = names.add("c");  // no namespace
    item = names.add(xml::qualified_name(NS, "item"));
  }
  // Name is the one attribute asked for. The ids stay those set in the constructor, since parsing
  // cannot add names here.
  XmlDocument parse(const std::string& text) const { return XmlDocument(text, names, {"Name"}); }
};

// An accepted document gives an empty string, so a test that expects a message also fails when bad
// input parses. Exceptions other than XmlError pass through to the test.
std::string error_of(const std::string& text) {
  Fixture f;
  try {
    f.parse(text);
  } catch (const xml::XmlError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(XmlTree, OwnLeadingTextJoinsEveryPieceBeforeTheFirstChild) {
  Fixture f;
  auto doc = f.parse(
      "<!DOCTYPE a [<!ENTITY e 'ent&#x21;'>]>"
      "<a xmlns='urn:test'>ab<!--x-->cd<![CDATA[ef]]>&#x41;<?pi z?>&e;&amp;<b>in b</b>tail"
      "<b/><b><![CDATA[]]></b></a>");
  xml::Element root = doc.root();
  // Comments and processing instructions do not end the leading text. The character reference
  // inside the entity's value counts too: &e; gives "ent!".
  EXPECT_EQ(root.text(), "abcdefAent!&");  // the tail after <b> is not the root's
  auto first_b = root.find(f.b);
  ASSERT_TRUE(first_b);
  EXPECT_EQ(first_b->text(), "in b");
  // Elements are numbered in document order from the root at 0, so the three <b> are 1, 2 and 3.
  EXPECT_EQ(doc.tree().element(first_b->index() + 1).text(), "");  // <b/>
  EXPECT_EQ(doc.tree().element(first_b->index() + 2).text(), "");  // empty CDATA
}

TEST(XmlTree, EncodingComesFromTheDeclaration) {
  Fixture f;
  struct Case {
    std::string text;
    const char* want;
  };
  std::string utf16 = "\xFF\xFE";  // little-endian, with its byte order mark
  // Each byte gets a zero high byte, which is right for code points up to 0xFF: \xE9 becomes E9
  // 00, U+00E9. The zeros are why Case::text is a std::string; a C string would end at the first
  // one.
  for (char c : std::string("<a xmlns='urn:test'>\xE9</a>")) {
    utf16 += c;
    utf16 += '\0';
  }
  const Case cases[] = {
      {"<a xmlns='urn:test'>\xC3\xA9</a>", "\xC3\xA9"},  // UTF-8 without a declaration
      {"<?xml version='1.0' encoding='ISO-8859-1'?><a xmlns='urn:test'>\xE9</a>", "\xC3\xA9"},
      {utf16, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.parse(c.text).root().text(), c.want);
  }
  // In UTF-8, E9 opens a three-byte sequence, and the "<" after it cannot continue one.
  EXPECT_THROW(f.parse("<a xmlns='urn:test'>\xE9</a>"), xml::XmlError);  // not UTF-8
}

TEST(XmlTree, NamesAreNamespaceAndLocalName) {
  Fixture f;
  auto doc = f.parse(
      "<a xmlns='urn:test' xmlns:p='urn:test' xmlns:o='urn:other'>"
      "<o:b/><b xmlns=''/><c/><p:b Name='prefixed'/><c xmlns=''/></a>");
  xml::Element root = doc.root();
  EXPECT_EQ(root.name(), f.a);
  auto b = root.find(f.b);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->attribute("Name"), "prefixed");  // only the prefixed one is in urn:test
  auto c = root.find(f.c);
  ASSERT_TRUE(c);
  // Counting from the root at 0: o:b is 1, the bare b 2, the first c 3, p:b 4 and the last c 5.
  EXPECT_EQ(c->index(), 5u);  // the <c/> in urn:test is not the one in no namespace
  // The table holds b only with its namespace, so the bare local name is unknown.
  EXPECT_THROW(root.name_id("b"), std::logic_error);
}

TEST(XmlTree, FindsFirstDescendantInDocumentOrderWithinTheSubtree) {
  Fixture f;
  auto doc = f.parse(
      "<a xmlns='urn:test'>"
      "<b><item Name='x'>deep<item Name='y'>1</item></item></b>"
      "<item Name='y' Other='o'>2</item><item Name='Y'>3</item>"
      "</a>");
  xml::Element root = doc.root();
  auto y = root.find(f.item, "Name", "y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->text(), "1");  // nested deeper but earlier in the document
  // Values are compared by case: "Y" passes over both "y" items and reaches the third.
  auto upper = root.find(f.item, "Name", "Y");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->text(), "3");
  EXPECT_FALSE(root.find(f.item, "Name", "z"));
  EXPECT_FALSE(root.find(f.item, "Other", "o"));  // not a kept attribute
  auto b = root.find(f.b);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->find(f.b));  // never the element itself
  auto x = b->find(f.item);
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->find(f.item, "Name", "x"));
  EXPECT_EQ(x->find(f.item)->text(), "1");
  // Two more items follow in the document, but outside this one's subtree.
  EXPECT_FALSE(x->find(f.item)->find(f.item));  // the subtree ends with the element
}

TEST(XmlParser, MalformedDocumentsNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Lines count from 1 and columns from 0. In the first case the column points at the name inside
  // the closing tag: two spaces, "<b>" and "</" put it at 7.
  const Case cases[] = {
      {"<a>\n  <b></a>", "mismatched tag: line 2, column 7"},
      {"", "no element found: line 1, column 0"},
      {"<a>&nope;</a>", "undefined entity: line 1, column 3"},
      {"<a/><b/>", "junk after document element: line 1, column 4"},
      // Declared outside the document: never loaded, so left undefined.
      {"<!DOCTYPE a SYSTEM 'x.dtd'>\n<a>&outside;</a>",
       "undefined entity &outside;: line 2, column 3"},
      {"<!DOCTYPE a [<!ENTITY ext SYSTEM 'file:///etc/hostname'>]><a>&ext;</a>",
       "error in processing external entity reference: line 1, column 61"},
      {"<a>\x01</a>", "not well-formed (invalid token): line 1, column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.want);
  }
}

// Nine levels of ten references each turn the three bytes of l0 into 3 * 10^9, from a document of
// under a kilobyte. References in an entity's value stay unexpanded until &l9; is used, so the
// declarations alone cost little.
TEST(XmlParser, EntityExpansionAttackIsRefused) {
  std::string doc = "<!DOCTYPE a [<!ENTITY l0 'lol'>";
  for (int i = 1; i < 10; ++i) {
    doc += "<!ENTITY l" + std::to_string(i) + " '";
    for (int j = 0; j < 10; ++j) doc += "&l" + std::to_string(i - 1) + ";";
    doc += "'>";
  }
  doc += "]><a>&l9;</a>";
  EXPECT_NE(error_of(doc).find("amplification"), std::string::npos) << error_of(doc);
}

TEST(XmlParser, HandlerExceptionsComeOutUnchanged) {
  struct Throwing : xml::Handler {
    int starts = 0;
    void start_element(const char*, const char**) override {
      // The second start is <b>; a count of 3 would mean that <c> was still delivered after the
      // throw.
      if (++starts == 2) throw std::range_error("from the handler");
    }
    void end_element() override {}
    void text(const char*, std::size_t) override {}
  } handler;
  xml::Parser parser(handler);
  EXPECT_THROW(parser.feed("<a><b/><c/></a>", true), std::range_error);
  EXPECT_EQ(handler.starts, 2);  // stopped at once
}

TEST(XmlParser, ReadsFilesInChunksAndTellsMissingFromUnreadable) {
  TempDir dir;
  // A one-byte chunk splits every text into pieces; the tree still joins them.
  write_file(dir / "doc.xml", "<a xmlns='urn:test'>x&amp;y<![CDATA[z]]><b>t</b></a>");
  Fixture f;
  xml::Tree tree(f.names, {});
  // Passes parser events straight to the tree, turning each qualified name into its id on the way.
  // It keeps a reference, so the tree must outlive it.
  struct Build : xml::Handler {
    xml::Tree& tree;
    explicit Build(xml::Tree& t) : tree(t) {}
    void start_element(const char* n, const char** at) override {
      tree.open(tree.names().find(n), at);
    }
    void end_element() override { tree.close(); }
    void text(const char* d, std::size_t n) override { tree.text(d, n); }
  } build(tree);
  {
    xml::Parser parser(build);
    parser.parse_file((dir / "doc.xml").string(), 1);
  }
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.element(0).text(), "x&yz");
  EXPECT_EQ(tree.element(1).text(), "t");

  xml::Parser missing(build);
  EXPECT_THROW(missing.parse_file((dir / "gone.xml").string()), xml::FileNotFound);
  // A directory exists, so it is not reported as missing, yet it cannot be read as a file.
  xml::Parser directory(build);
  EXPECT_THROW(directory.parse_file(dir.path().string()), std::system_error);
}
