// The expat wrapper of the audit-log reader. It has two parts:
// - a namespace-aware streaming parser that reads nothing but the bytes it is given;
// - a compact element tree for a part of a document, searched in document order.
// Element names are compared as interned ids of the names registered in a NameTable. Any
// other element keeps its place in the tree but no name.
#pragma once

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/posix.h"

namespace xml {

// Stands between the namespace URI and the local name in the names that the parser reports.
// The character cannot occur in an XML 1.0 document, not even as a character reference.
inline constexpr char NAMESPACE_SEPARATOR = '\x01';

// The name that the parser reports for `local` in the namespace `uri` (no namespace when
// `uri` is empty).
std::string qualified_name(std::string_view uri, std::string_view local);

// The URI of a namespace written "{uri}"; a text without braces is taken as the URI itself.
std::string_view namespace_uri(std::string_view braced);

// The local name of a name as the parser reports it (the part after the URI).
std::string_view local_name(std::string_view qualified);

// The document is not well-formed XML (or refers to an entity it does not define); what()
// gives the reason, line and column.
class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file to parse does not exist (any more) when it is opened.
class FileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens `path` for reading without hanging on a FIFO. Throws FileNotFound when nothing is
// there, std::system_error when it cannot be opened, interrupt::Interrupted.
posix::Fd open_for_reading(const std::string& path);

// What the parser reports, in document order. Exceptions thrown here stop the parse and come
// out of Parser::feed / Parser::parse_file unchanged.
class Handler {
 public:
  // `name` as qualified_name() makes it; `attributes` holds name, value, name, value, ...,
  // nullptr. Unprefixed attributes have no namespace, so their names are the plain names.
  virtual void start_element(const char* name, const char** attributes) = 0;
  virtual void end_element() = 0;
  // A piece of character data, with references and CDATA sections already resolved. One run
  // of text may come in several pieces.
  virtual void text(const char* data, std::size_t length) = 0;

 protected:
  ~Handler() = default;
};

// What a handler may ask of whatever drives it: expat's parser, or the EVTX decoder.
class Driver {
 public:
  // Turns the delivery of character data off and on; may be called from the handler.
  virtual void set_text_enabled(bool enabled) = 0;
  // How many bytes of the input lie before the end of the markup being reported.
  virtual std::uint64_t current_end() const = 0;

 protected:
  ~Driver() = default;
};

struct ParserFree {
  void operator()(XML_Parser p) const noexcept { XML_ParserFree(p); }
};
using XmlParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// One parse of one document. Entities that the document defines are expanded, within
// expat's limits against expansion attacks. Nothing is loaded from outside. A reference to
// an external entity, or to an entity that the document leaves undefined, is an XmlError.
class Parser final : public Driver {
 public:
  static constexpr std::size_t DEFAULT_CHUNK = 256 * 1024;

  explicit Parser(Handler& handler);

  // Turns the delivery of character data off and on; may be called from the handler. The
  // parse is cheaper while it is off.
  void set_text_enabled(bool enabled) override;

  // Parses the next part of the document; `last` marks its end. Throws XmlError, or what
  // the handler threw.
  void feed(std::string_view data, bool last);

  // Parses the file at `path`, reading it in chunks and calling
  // interrupt::throw_if_interrupted() between them. Throws FileNotFound when the file does
  // not exist, std::system_error when it cannot be read, XmlError, what the handler threw,
  // and interrupt::Interrupted.
  void parse_file(const std::string& path, std::size_t chunk_size = DEFAULT_CHUNK);

  // Called from a handler: how many bytes of the input fed so far lie before the end of the
  // markup being reported. After an XmlError: where the parser stopped.
  std::uint64_t current_end() const override;
  std::uint64_t current_index() const;

 private:
  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** attributes);
  static void XMLCALL on_end(void* self, const XML_Char* name);
  static void XMLCALL on_text(void* self, const XML_Char* data, int length);
  static void XMLCALL on_skipped_entity(void* self, const XML_Char* name, int is_parameter);
  void stop_with_current_exception() noexcept;
  // After XML_Parse*: throws what stopped the parse, if anything did.
  void check(XML_Status status);

  XmlParser parser_;
  Handler& handler_;
  // What stopped the parse from inside a callback: the handler's exception, or the XmlError
  // of a skipped entity.
  std::exception_ptr handler_error_;
};

using NameId = std::uint16_t;
inline constexpr NameId OTHER_NAME = 0;  // the id of every name that is not registered

// The element names of interest, each with a small id.
class NameTable {
 public:
  NameTable();
  // The id of `qualified` (as qualified_name() makes it), registering it if need be.
  NameId add(std::string_view qualified);
  // The id of a registered name, or OTHER_NAME.
  NameId find(std::string_view qualified) const;

 private:
  struct Slot {
    std::uint32_t hash = 0;
    NameId id = OTHER_NAME;
  };
  static std::uint32_t hash(std::string_view s);
  void insert(NameId id);

  std::vector<std::string> names_;  // names_[id - 1]
  std::vector<Slot> slots_;
};

class Element;

// The elements of a part of a document in document order. Each has its name, its own leading
// text and the attributes chosen at construction. The own leading text is all character data
// before the first child element, joined. Filled by a handler as the parser reports. Each
// element's descendants are the nodes after it up to its end.
class Tree {
 public:
  static constexpr std::uint32_t NONE = UINT32_MAX;

  Tree(const NameTable& names, std::vector<std::string> kept_attributes);

  // Drops every element; keeps the memory for the next use.
  void clear();
  std::size_t size() const { return nodes_.size(); }
  std::size_t open_count() const { return open_.size(); }

  // Appends an element inside the innermost open one and returns its index. Its attributes
  // are kept when its name is registered and theirs are among the kept ones.
  std::uint32_t open(NameId name, const char** attributes);
  // Adds to the own leading text of the innermost open element while it has no child yet.
  void text(const char* data, std::size_t length);
  // Closes the innermost open element.
  void close();

  Element element(std::uint32_t index) const;
  const NameTable& names() const { return names_; }

 private:
  friend class Element;
  struct Node {
    NameId name;
    std::uint16_t attribute_count;
    std::uint32_t end;  // one past the last descendant
    std::uint32_t attribute_begin;
    std::uint32_t text_begin;
    std::uint32_t text_size;
  };
  struct Attribute {
    std::uint32_t key;  // index into kept_
    std::uint32_t value_begin;
    std::uint32_t value_size;
  };

  const NameTable& names_;
  std::vector<std::string> kept_;
  std::vector<Node> nodes_;
  std::vector<Attribute> attributes_;
  std::string chars_;
  std::vector<std::uint32_t> open_;
  std::uint32_t text_target_ = NONE;
};

// A handle to one element of a Tree, valid while the tree is neither cleared nor destroyed.
class Element {
 public:
  Element(const Tree& tree, std::uint32_t index) : tree_(&tree), index_(index) {}

  NameId name() const { return node().name; }
  // The own leading text; empty when the element has none.
  std::string_view text() const;
  // The value of a kept attribute, or nullopt when the element does not carry it.
  std::optional<std::string_view> attribute(std::string_view attribute_name) const;

  // The first descendant, in document order, named `name`.
  std::optional<Element> find(NameId name) const;
  // Every descendant named `name`, in document order.
  std::vector<Element> find_all(NameId name) const;
  // The first descendant named `name` whose attribute `attribute_name` equals `value`.
  std::optional<Element> find(NameId name, std::string_view attribute_name,
                              std::string_view value) const;
  // The id of a name registered in the tree's table; throws std::logic_error otherwise,
  // since such an element could never be found.
  NameId name_id(std::string_view qualified) const;

  std::uint32_t index() const { return index_; }

 private:
  const Tree::Node& node() const { return tree_->nodes_[index_]; }
  std::optional<std::uint32_t> attribute_key(std::string_view attribute_name) const;

  const Tree* tree_;
  std::uint32_t index_;
};

}  // namespace xml
