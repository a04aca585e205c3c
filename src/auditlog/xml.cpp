/*
 * Runs expat over a file or over fed bytes and passes its callbacks to a Handler, and stores
 * elements compactly for searching. An exception thrown in a callback is kept, stops expat, and is
 * rethrown by Parser::check once expat has returned. NameTable turns qualified names into small
 * ids. Tree keeps its elements in document order in flat arrays, with text and attribute values in
 * one shared buffer, and Element is an index into a Tree. Tree::open and Tree::close must pair up
 * as start and end tags do.
 */
#include "auditlog/xml.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "auditlog/log_file.h"
#include "common/interrupt.h"
#include "common/posix.h"

namespace xml {

namespace {

using posix::Fd;
using posix::throw_errno;

// Reads up to `size` bytes. Unless the file is a regular one, whose reads never wait, it
// waits in short slices so that an interrupt is seen even when the read would block (a FIFO).
std::size_t read_some(int fd, bool regular, char* buffer, std::size_t size,
                      const std::string& path) {
  for (;;) {
    interrupt::throw_if_interrupted();
    if (!regular) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(interrupt::POLL_SLICE.count()));
      if (ready < 0 && errno != EINTR) throw_errno("cannot wait for", path);
      // Covers both a slice that ran out (0) and a poll cut short by a signal (-1): each goes back
      // to the interrupt check.
      if (ready <= 0) continue;
    }
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) {
      auditlog::count_bytes_read(static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR && errno != EAGAIN) throw_errno("cannot read", path);
  }
}

// Refuses every external entity: only the document's own bytes are read.
int XMLCALL refuse_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
  // The error status makes expat fail the whole parse, so a document that refers to an external
  // entity is rejected, not read with a gap.
  return XML_STATUS_ERROR;
}

}  // namespace

posix::Fd open_for_reading(const std::string& path) {
  for (;;) {
    // Non-blocking only for the open itself: a FIFO at the path must not hang it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      // The descriptor gets its owner before fcntl can fail, so the throw below does not leak it.
      posix::Fd owned(fd);
      int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        throw_errno("cannot set up", path);
      }
      return owned;
    }
    if (errno == EINTR) {
      interrupt::throw_if_interrupted();
      continue;
    }
    if (errno == ENOENT) throw FileNotFound(path);
    throw_errno("cannot open", path);
  }
}

// Builds names in the form a namespace-aware expat parser reports them: URI, separator, local
// name. Without a URI there is no separator either, as expat does for elements in no namespace.
std::string qualified_name(std::string_view uri, std::string_view local) {
  if (uri.empty()) return std::string(local);
  std::string out;
  out.reserve(uri.size() + 1 + local.size());
  out.append(uri);
  out += NAMESPACE_SEPARATOR;
  out.append(local);
  return out;
}

std::string_view namespace_uri(std::string_view braced) {
  // "{urn:a}" has 7 characters, so substr(1, 5) gives "urn:a". The size test also keeps front and
  // back off an empty view.
  if (braced.size() >= 2 && braced.front() == '{' && braced.back() == '}') {
    return braced.substr(1, braced.size() - 2);
  }
  return braced;
}

std::string_view local_name(std::string_view qualified) {
  auto cut = qualified.rfind(NAMESPACE_SEPARATOR);
  return cut == std::string_view::npos ? qualified : qualified.substr(cut + 1);
}

// ---- Parser ----

Parser::Parser(Handler& handler)
    : parser_(XML_ParserCreateNS(nullptr, NAMESPACE_SEPARATOR)), handler_(handler) {
  if (!parser_) throw std::bad_alloc();
  XML_Parser p = parser_.get();
  // Expat hands this pointer back to the static callbacks, so the Parser must stay at the same
  // address while its expat parser is in use.
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(p, refuse_external_entity);
  XML_SetSkippedEntityHandler(p, on_skipped_entity);
}

void Parser::set_text_enabled(bool enabled) {
  XML_SetCharacterDataHandler(parser_.get(), enabled ? on_text : nullptr);
}

void Parser::stop_with_current_exception() noexcept {
  // Only the first exception is kept: expat may still make a few callbacks after being stopped,
  // and a later failure must not hide the cause. XML_FALSE makes the stop final, not a pause that
  // can be resumed.
  if (!handler_error_) handler_error_ = std::current_exception();
  XML_StopParser(parser_.get(), XML_FALSE);
}

// Exceptions must not unwind through expat's C frames: keep them and stop the parse.
void XMLCALL Parser::on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
  auto* parser = static_cast<Parser*>(self);
  try {
    parser->handler_.start_element(name, attributes);
  } catch (...) {
    parser->stop_with_current_exception();
  }
}

void XMLCALL Parser::on_end(void* self, const XML_Char*) {
  auto* parser = static_cast<Parser*>(self);
  try {
    parser->handler_.end_element();
  } catch (...) {
    parser->stop_with_current_exception();
  }
}

void XMLCALL Parser::on_text(void* self, const XML_Char* data, int length) {
  auto* parser = static_cast<Parser*>(self);
  try {
    // The data is not null-terminated, and expat may deliver one run of text in several calls.
    parser->handler_.text(data, static_cast<std::size_t>(length));
  } catch (...) {
    parser->stop_with_current_exception();
  }
}

// Expat skips a reference to an undeclared entity when the document has an external subset
// or parameter entity references that it did not read. Such a reference is an error here.
void XMLCALL Parser::on_skipped_entity(void* self, const XML_Char* name, int is_parameter) {
  if (is_parameter) return;  // the declarations it might hold are simply not read
  auto* parser = static_cast<Parser*>(self);
  try {
    XML_Parser p = parser->parser_.get();
    // Thrown only to be caught just below, so that it is kept and rethrown in the same way as a
    // handler's exception.
    throw XmlError(fmt::format("undefined entity &{};: line {}, column {}", name,
                               XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p)));
  } catch (...) {
    parser->stop_with_current_exception();
  }
}

void Parser::check(XML_Status status) {
  // Tested before the status: a stopped parse also reports an error, and expat's "parsing aborted"
  // would mask the real exception.
  if (handler_error_) std::rethrow_exception(handler_error_);
  if (status == XML_STATUS_OK) return;
  XML_Parser p = parser_.get();
  throw XmlError(fmt::format("{}: line {}, column {}", XML_ErrorString(XML_GetErrorCode(p)),
                             XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p)));
}

void Parser::feed(std::string_view data, bool last) {
  // XML_Parse takes an int length: hand large inputs over in slices.
  constexpr std::size_t MAX_SLICE = std::numeric_limits<int>::max() / 2;
  // The body runs once even for empty data, so feed("", true) still tells expat that the document
  // has ended. Only the slice that uses up the data can be final.
  do {
    std::size_t n = std::min(data.size(), MAX_SLICE);
    bool final = last && n == data.size();
    check(XML_Parse(parser_.get(), data.data(), static_cast<int>(n), final ? XML_TRUE : XML_FALSE));
    data.remove_prefix(n);
  } while (!data.empty());
}

void Parser::parse_file(const std::string& path, std::size_t chunk_size) {
  // The lower bound matters: a read of 0 bytes returns 0, which the loop would take for the end of
  // the file.
  chunk_size = std::clamp<std::size_t>(chunk_size, 1, std::numeric_limits<int>::max() / 2);
  Fd fd = open_for_reading(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read", path);
  bool regular = S_ISREG(st.st_mode);
  for (;;) {
    // Read straight into expat's buffer: no copy.
    void* buffer = XML_GetBuffer(parser_.get(), static_cast<int>(chunk_size));
    if (buffer == nullptr) throw std::bad_alloc();
    std::size_t n = read_some(fd.get(), regular, static_cast<char*>(buffer), chunk_size, path);
    // The end is reported by a last call with no bytes. That is when expat finds that a document
    // was cut short, and check throws.
    check(XML_ParseBuffer(parser_.get(), static_cast<int>(n), n == 0 ? XML_TRUE : XML_FALSE));
    if (n == 0) return;
    interrupt::throw_if_interrupted();
  }
}

std::uint64_t Parser::current_end() const {
  XML_Parser p = parser_.get();
  // The offset just past the current token: an 8-byte "</Event>" that starts at 120 gives 128.
  return static_cast<std::uint64_t>(XML_GetCurrentByteIndex(p)) +
         static_cast<std::uint64_t>(XML_GetCurrentByteCount(p));
}

std::uint64_t Parser::current_index() const {
  XML_Index index = XML_GetCurrentByteIndex(parser_.get());
  // Expat gives a negative index when it has no position, which would become a huge number if
  // cast.
  return index < 0 ? 0 : static_cast<std::uint64_t>(index);
}

// ---- NameTable ----

NameTable::NameTable() : slots_(32) {}

std::uint32_t NameTable::hash(std::string_view s) {
  // Names of interest share their namespace URI and differ at the end: the length and the
  // last four bytes tell them apart, and cost one load.
  std::uint32_t tail = 0;
  std::size_t n = std::min<std::size_t>(s.size(), 4);
  std::memcpy(&tail, s.data() + s.size() - n, n);
  std::uint32_t h = (tail ^ static_cast<std::uint32_t>(s.size()) * 0x9E3779B1u) * 0x85EBCA6Bu;
  // Slots are picked by the low bits, while the multiplication mixes towards the high ones, so
  // those are folded down.
  h ^= h >> 15;
  return h | 1u;  // 0 marks an empty slot
}

void NameTable::insert(NameId id) {
  std::uint32_t h = hash(names_[id - 1]);
  // The slot count starts at 32 and only doubles, so it stays a power of two and the mask can
  // replace a modulo. Probing wraps from the last slot to the first.
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    if (slots_[i].hash == 0) {
      slots_[i] = {h, id};
      return;
    }
  }
}

NameId NameTable::add(std::string_view qualified) {
  // Adding a name again returns its first id.
  if (NameId id = find(qualified); id != OTHER_NAME) return id;
  if (names_.size() >= std::numeric_limits<NameId>::max() - 1) {
    throw std::length_error("too many element names");
  }
  names_.emplace_back(qualified);
  auto id = static_cast<NameId>(names_.size());
  // At least half the slots stay empty, which keeps probes short and guarantees that find meets an
  // empty slot and ends. The 17th name (34 > 32) grows the table to 64 slots. Positions depend on
  // the mask, so every name is inserted again; the ids do not change.
  if (names_.size() * 2 > slots_.size()) {
    slots_.assign(slots_.size() * 2, Slot{});
    for (NameId i = 1; i <= names_.size(); ++i) insert(i);
  } else {
    insert(id);
  }
  return id;
}

NameId NameTable::find(std::string_view qualified) const {
  std::uint32_t h = hash(qualified);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.hash == 0) return OTHER_NAME;
    // The full comparison is needed: "abcTime" and "xyzTime" have the same length and last four
    // bytes, hence the same hash.
    if (slot.hash == h && names_[slot.id - 1] == qualified) return slot.id;
  }
}

// ---- Tree ----

Tree::Tree(const NameTable& names, std::vector<std::string> kept_attributes)
    : names_(names), kept_(std::move(kept_attributes)) {}

void Tree::clear() {
  nodes_.clear();
  attributes_.clear();
  chars_.clear();
  open_.clear();
  text_target_ = NONE;
}

std::uint32_t Tree::open(NameId name, const char** attributes) {
  // Positions are 32-bit and NONE is reserved for "no element", so growth stops before either can
  // be reached.
  if (nodes_.size() >= NONE - 1 || chars_.size() >= NONE / 2) {
    throw std::length_error("element too large");
  }
  auto index = static_cast<std::uint32_t>(nodes_.size());
  // The end starts as index + 1, an element without descendants, and close() sets the final value.
  Node node{name, 0, index + 1, static_cast<std::uint32_t>(attributes_.size()), 0, 0};
  if (name != OTHER_NAME && !kept_.empty()) {
    // Expat passes names and values alternately, ended by a null pointer. A kept attribute is
    // stored under its position in kept_, not its name.
    for (const char** a = attributes; *a != nullptr; a += 2) {
      for (std::uint32_t k = 0; k < kept_.size(); ++k) {
        if (kept_[k] != a[0]) continue;
        std::size_t size = std::strlen(a[1]);
        attributes_.push_back(
            {k, static_cast<std::uint32_t>(chars_.size()), static_cast<std::uint32_t>(size)});
        chars_.append(a[1], size);
        if (node.attribute_count < UINT16_MAX) ++node.attribute_count;
        break;
      }
    }
  }
  // Taken after the attribute values went into the same buffer. With 10 characters stored and a
  // value of 4, the value begins at 10 and the text at 14.
  node.text_begin = static_cast<std::uint32_t>(chars_.size());
  nodes_.push_back(node);
  open_.push_back(index);
  text_target_ = index;
  return index;
}

void Tree::text(const char* data, std::size_t length) {
  // Only text before an element's first child is kept, so each element's text is one unbroken
  // range. In <a>x<b>y</b>z</a>, a has "x", b has "y", and "z" is dropped because close() cleared
  // the target.
  if (text_target_ == NONE) return;
  if (chars_.size() + length >= NONE / 2) throw std::length_error("element too large");
  chars_.append(data, length);
  nodes_[text_target_].text_size += static_cast<std::uint32_t>(length);
}

void Tree::close() {
  // The end is one past the last descendant. In <a><b/><c/></a>, a is 0 with end 3 and b is 1 with
  // end 2, so a subtree is a plain index range.
  nodes_[open_.back()].end = static_cast<std::uint32_t>(nodes_.size());
  open_.pop_back();
  text_target_ = NONE;
}

Element Tree::element(std::uint32_t index) const { return Element(*this, index); }

// ---- Element ----

std::string_view Element::text() const {
  const Tree::Node& n = node();
  // The view points into the tree's buffer, so it does not outlast a clear() or further text.
  return std::string_view(tree_->chars_).substr(n.text_begin, n.text_size);
}

std::optional<std::uint32_t> Element::attribute_key(std::string_view attribute_name) const {
  for (std::uint32_t k = 0; k < tree_->kept_.size(); ++k) {
    if (tree_->kept_[k] == attribute_name) return k;
  }
  return std::nullopt;
}

std::optional<std::string_view> Element::attribute(std::string_view attribute_name) const {
  // An attribute that the tree was not told to keep gives nullopt, just like one the element
  // lacks.
  auto key = attribute_key(attribute_name);
  if (!key) return std::nullopt;
  const Tree::Node& n = node();
  for (std::uint32_t i = 0; i < n.attribute_count; ++i) {
    const Tree::Attribute& a = tree_->attributes_[n.attribute_begin + i];
    if (a.key == *key) return std::string_view(tree_->chars_).substr(a.value_begin, a.value_size);
  }
  return std::nullopt;
}

std::optional<Element> Element::find(NameId name) const {
  const auto& nodes = tree_->nodes_;
  // Starts after the element itself and covers descendants at every depth, so the result is the
  // first match in document order.
  for (std::uint32_t i = index_ + 1, end = node().end; i < end; ++i) {
    if (nodes[i].name == name) return Element(*tree_, i);
  }
  return std::nullopt;
}

std::vector<Element> Element::find_all(NameId name) const {
  std::vector<Element> found;
  const auto& nodes = tree_->nodes_;
  for (std::uint32_t i = index_ + 1, end = node().end; i < end; ++i) {
    if (nodes[i].name == name) found.emplace_back(*tree_, i);
  }
  return found;
}

std::optional<Element> Element::find(NameId name, std::string_view attribute_name,
                                     std::string_view value) const {
  // The name is resolved once, so the scan compares numbers and looks at characters only where the
  // key matches.
  auto key = attribute_key(attribute_name);
  if (!key) return std::nullopt;
  const auto& nodes = tree_->nodes_;
  const auto& attributes = tree_->attributes_;
  std::string_view chars = tree_->chars_;
  for (std::uint32_t i = index_ + 1, end = node().end; i < end; ++i) {
    const Tree::Node& n = nodes[i];
    if (n.name != name) continue;
    for (std::uint32_t j = 0; j < n.attribute_count; ++j) {
      const Tree::Attribute& a = attributes[n.attribute_begin + j];
      if (a.key == *key && chars.substr(a.value_begin, a.value_size) == value) {
        return Element(*tree_, i);
      }
    }
  }
  return std::nullopt;
}

NameId Element::name_id(std::string_view qualified) const {
  NameId id = tree_->names_.find(qualified);
  // An unregistered name has no id of its own to search by. Throwing tells a forgotten
  // registration apart from an element that is absent.
  if (id == OTHER_NAME) {
    throw std::logic_error("element name not registered for searching: " + std::string(qualified));
  }
  return id;
}

}  // namespace xml
