/*
 * Encodes one event as a record made of a template and the values that fill it. Describer walks
 * the element tree first, building a shape string and the value list; encode() then refers to a
 * known template of that shape or writes a new definition inline through put_element(). Both walks
 * must meet the substitutions in the same order, because a definition refers to values by index.
 * New names, templates and hash chain heads stay in the encoder until commit() hands them to the
 * chunk.
 */
#include "evtx_record.h"

#include <array>
#include <utility>

#include "evtx_bytes.h"

namespace evtx_writer {
namespace {

// Binary XML tokens; the 0x40 bit marks "more of the same follows".
constexpr std::uint8_t TOKEN_EOF = 0x00;
constexpr std::uint8_t TOKEN_OPEN_START_ELEMENT = 0x01;
constexpr std::uint8_t TOKEN_CLOSE_START_ELEMENT = 0x02;
constexpr std::uint8_t TOKEN_CLOSE_EMPTY_ELEMENT = 0x03;
constexpr std::uint8_t TOKEN_END_ELEMENT = 0x04;
constexpr std::uint8_t TOKEN_VALUE = 0x05;
constexpr std::uint8_t TOKEN_ATTRIBUTE = 0x06;
constexpr std::uint8_t TOKEN_TEMPLATE_INSTANCE = 0x0c;
constexpr std::uint8_t TOKEN_NORMAL_SUBSTITUTION = 0x0d;
constexpr std::uint8_t TOKEN_OPTIONAL_SUBSTITUTION = 0x0e;
constexpr std::uint8_t TOKEN_FRAGMENT_HEADER = 0x0f;
constexpr std::uint8_t MORE = 0x40;

// The hash of an element or attribute name that the chunk's string table is keyed by.
std::uint32_t name_hash(const std::u16string& name) {
  std::uint32_t h = 0;
  // Wraps modulo 2^32. "AB" gives 65 * 65599 + 66 = 4264001, which put_name() files under 4264001
  // % 64 = 1.
  for (char16_t c : name) h = h * 65599 + c;
  return h;
}

// A stable 128-bit identifier of a template's shape (two FNV-1a passes).
std::array<std::uint8_t, 16> template_guid(const std::string& shape) {
  std::array<std::uint8_t, 16> guid{};
  // The second seed is the first with its 32-bit halves swapped, so the two passes give different
  // halves. Templates are looked up by their whole shape, not by this identifier, so equal hashes
  // cannot merge two of them.
  std::uint64_t seeds[2] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
  for (int half = 0; half < 2; ++half) {
    std::uint64_t h = seeds[half];
    for (char c : shape) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
    set64(guid.data() + 8 * half, h);
  }
  return guid;
}

// Namespace declarations and the names of Data elements are the template's own text.
bool template_text(const Element& e, const Attribute& a) {
  // Describer and put_element() both ask this; if they disagreed, the value indexes would shift. A
  // null or filetime attribute has no fixed text and becomes a substitution.
  return !a.null && !a.filetime &&
         (a.name == "xmlns" || a.name.starts_with("xmlns:") ||
          (e.name == "Data" && a.name == "Name"));
}

// The template's shape: names, template texts and where the substitutions go (with their
// kind and declared type), in document order. Fills `values` with the substitution values in
// the same order.
class Describer {
 public:
  explicit Describer(bool windows_types) : windows_types_(windows_types) {}

  // An element Data with Name "x" and text "5" adds "<Data", NUL, "Name=x", NUL, ">", then 'o' or
  // 'n' with a type byte for the text, and "/". The name is part of the shape, so another name
  // needs another template.
  void describe(const Element& e, const Place& at, std::string& shape, std::vector<Value>& values) {
    shape += '<';
    shape += e.name;
    shape += '\0';
    for (const auto& a : e.attributes) {
      shape += a.name;
      if (template_text(e, a)) {
        shape += '=';
        shape += a.value;
        shape += '\0';
        continue;
      }
      Value v;
      if (a.null) {
        v = Value{TYPE_NULL, {}};
      } else if (a.filetime) {
        v = Value{TYPE_FILETIME, le_bytes(*a.filetime, 8)};
      } else if (windows_types_) {
        v = windows_attribute_value(at, a.name, a.value);
      } else {
        v = string_value(a.value);
      }
      add(std::move(v), shape, values);
    }
    shape += '>';
    // The NULL value stands for the whole content: text and children are not visited, as in
    // put_element().
    if (e.null) {
      add(Value{TYPE_NULL, {}}, shape, values);
      shape += '/';
      return;
    }
    if (!e.text.empty()) {
      add(windows_types_ ? windows_text_value(at, e.text) : string_value(e.text), shape, values);
    }
    for (const auto& child : e.children) {
      describe(child, Place{child.name, e.name, at.parent}, shape, values);
      // Text after a child belongs to the parent's content, so it is recorded here, once the child
      // is closed. The tail of the event itself is not looked at.
      if (!child.tail.empty()) add(string_value(child.tail), shape, values);
    }
    shape += '/';
  }

 private:
  // A NULL value is always optional (it would render as empty otherwise); with Windows
  // types every other value that is not empty is, too.
  void add(Value v, std::string& shape, std::vector<Value>& values) {
    v.optional = v.type == TYPE_NULL || (windows_types_ && !v.bytes.empty());
    // With Windows types, a NULL and a string that is not empty both give 'o' and the string type,
    // so they share a template. Without them the string gives 'n' and the templates differ.
    shape += v.optional ? 'o' : 'n';
    // The declared type of a NULL value is that of a string.
    shape += char(v.type == TYPE_NULL ? TYPE_STRING : v.type);
    values.push_back(std::move(v));
  }

  bool windows_types_;
};

}  // namespace

// Expects out_ to be empty: the size is patched at a fixed index and offsets count from the
// record's start. A WriterError on the way leaves the chunk as it was, since only commit() changes
// it.
void Writer::RecordEncoder::encode(const Element& event, std::uint64_t number,
                                   std::uint64_t written) {
  std::string shape;
  std::vector<Value> values;
  Describer(windows_types_).describe(event, Place{event.name, {}, {}}, shape, values);

  put32(0x00002a2a);
  put32(0);  // size, set below
  put64(number);
  put64(written);
  put_fragment_header();
  put8(TOKEN_TEMPLATE_INSTANCE);
  put8(0x01);
  auto guid = template_guid(shape);
  // The identifier's first four bytes also choose the hash chain below.
  std::uint32_t template_id = get32(guid.data());
  put32(template_id);
  if (auto known = find(chunk_.templates, new_templates_, shape)) {
    put32(*known);
  } else {
    // The definition follows at once: next in its hash chain, identifier, data size, data.
    std::uint32_t offset = position() + 4;
    // The definition starts right after this 4-byte field. The field is preceded by 34 bytes of
    // record, so with chunk_.free at 512 it sits at 546 and the offset is 550.
    put32(offset);
    std::uint32_t& head = tables_.template_heads[template_id % 32];
    // The old head is written as the next link before it is replaced, which puts the new
    // definition at the front of its chain.
    put32(head);
    head = offset;
    out_.insert(out_.end(), guid.begin(), guid.end());
    std::size_t size_at = out_.size();
    put32(0);
    std::size_t data_start = out_.size();
    put_fragment_header();
    std::uint16_t next_value = 0;
    put_element(event, values, next_value);
    put8(TOKEN_EOF);
    // Counts from the fragment header to the EOF token, without the identifier and the size field.
    // An index is kept rather than a pointer, because out_ may reallocate as it grows.
    set32(&out_[size_at], std::uint32_t(out_.size() - data_start));
    new_templates_.emplace(std::move(shape), offset);
  }
  put32(std::uint32_t(values.size()));
  for (const auto& v : values) {
    put16(std::uint16_t(v.bytes.size()));
    // The actual type, so a NULL shows up here even though the template declares a string.
    put8(v.type);
    put8(0);
  }
  for (const auto& v : values) out_.insert(out_.end(), v.bytes.begin(), v.bytes.end());
  put8(TOKEN_EOF);  // ends the record's binary XML document
  // The 4 covers the closing copy of the size: 596 bytes so far make a record of 600, stated at
  // both ends.
  std::uint32_t size = std::uint32_t(out_.size() + 4);
  put32(size);
  set32(&out_[4], size);
}

// The offsets handed over hold only if the record is stored where chunk_.free pointed during
// encoding. The chain heads are replaced as a whole, so no other record may be committed to the
// chunk in between.
void Writer::RecordEncoder::commit(Chunk& chunk) {
  chunk.names.merge(new_names_);
  chunk.templates.merge(new_templates_);
  chunk.tables = tables_;
}

std::optional<std::uint32_t> Writer::RecordEncoder::find(const Offsets& a, const Offsets& b,
                                                         const std::string& key) {
  // Looking in the record's own additions as well lets a name that occurs twice in one event be
  // written once.
  if (auto it = a.find(key); it != a.end()) return it->second;
  if (auto it = b.find(key); it != b.end()) return it->second;
  return std::nullopt;
}

// Where the next byte will lie in the chunk, given that the record begins at chunk_.free.
std::uint32_t Writer::RecordEncoder::position() const {
  return chunk_.free + std::uint32_t(out_.size());
}

void Writer::RecordEncoder::put8(std::uint8_t v) { out_.push_back(v); }

void Writer::RecordEncoder::put16(std::uint16_t v) {
  put8(std::uint8_t(v));
  put8(std::uint8_t(v >> 8));
}

void Writer::RecordEncoder::put32(std::uint32_t v) {
  put16(std::uint16_t(v));
  put16(std::uint16_t(v >> 16));
}

void Writer::RecordEncoder::put64(std::uint64_t v) {
  put32(std::uint32_t(v));
  put32(std::uint32_t(v >> 32));
}

void Writer::RecordEncoder::put_fragment_header() {
  put8(TOKEN_FRAGMENT_HEADER);
  put8(1);  // major version
  put8(1);  // minor version
  put8(0);  // flags
}

void Writer::RecordEncoder::put_name(const std::string& name) {
  if (auto known = find(chunk_.names, new_names_, name)) {
    put32(*known);
    return;
  }
  std::uint32_t offset = position() + 4;
  // A new name is stored in place, right after its own offset; later uses write just the offset.
  // "Data" then takes 18 bytes: link 4, hash 2, length 2, characters 8, final NUL 2.
  put32(offset);
  std::u16string chars = to_utf16(name);
  if (chars.empty() || chars.size() > 0xffff) throw WriterError("bad element or attribute name");
  std::uint32_t hash = name_hash(chars);
  std::uint32_t& head = tables_.string_heads[hash % 64];
  put32(head);
  head = offset;
  put16(std::uint16_t(hash));
  put16(std::uint16_t(chars.size()));
  for (char16_t c : chars) put16(c);
  put16(0);
  new_names_.emplace(name, offset);
}

void Writer::RecordEncoder::put_substitution(const std::vector<Value>& values,
                                             std::uint16_t& next_value) {
  const Value& v = values[next_value];
  put8(v.optional ? TOKEN_OPTIONAL_SUBSTITUTION : TOKEN_NORMAL_SUBSTITUTION);
  // Moves the shared counter on, so calls must follow the order in which Describer added the
  // values.
  put16(next_value++);
  // Must match the type byte in the shape, or records sharing the template would disagree with its
  // definition.
  put8(v.type == TYPE_NULL ? TYPE_STRING : v.type);
}

void Writer::RecordEncoder::put_text_value(std::string_view text) {
  std::u16string chars = to_utf16(text);
  // The length field has 16 bits and counts UTF-16 units, so a character beyond U+FFFF takes two.
  if (chars.size() > 0xffff) throw WriterError("a value is longer than 65535 characters");
  put8(TOKEN_VALUE);
  put8(TYPE_STRING);
  put16(std::uint16_t(chars.size()));
  for (char16_t c : chars) put16(c);
}

void Writer::RecordEncoder::put_element(const Element& e, const std::vector<Value>& values,
                                        std::uint16_t& next_value) {
  std::size_t start = out_.size();
  put8(e.attributes.empty() ? TOKEN_OPEN_START_ELEMENT : TOKEN_OPEN_START_ELEMENT | MORE);
  put16(0xffff);  // no dependency
  put32(0);       // size of the rest of the element, set below
  put_name(e.name);
  if (!e.attributes.empty()) {
    std::size_t list_at = out_.size();
    put32(0);
    for (std::size_t i = 0; i < e.attributes.size(); ++i) {
      const Attribute& a = e.attributes[i];
      put8(i + 1 < e.attributes.size() ? TOKEN_ATTRIBUTE | MORE : TOKEN_ATTRIBUTE);
      put_name(a.name);
      if (template_text(e, a)) {
        put_text_value(a.value);
      } else {
        put_substitution(values, next_value);
      }
    }
    // The list size leaves out its own 4 bytes.
    set32(&out_[list_at], std::uint32_t(out_.size() - list_at - 4));
  }
  if (e.null) {
    put8(TOKEN_CLOSE_START_ELEMENT);
    put_substitution(values, next_value);
    put8(TOKEN_END_ELEMENT);
  } else if (e.text.empty() && e.children.empty()) {
    // This token closes the element by itself; no end token follows.
    put8(TOKEN_CLOSE_EMPTY_ELEMENT);
  } else {
    put8(TOKEN_CLOSE_START_ELEMENT);
    // Text, then each child followed by its tail: the order in which describe() collected the
    // values.
    if (!e.text.empty()) put_substitution(values, next_value);
    for (const auto& child : e.children) {
      put_element(child, values, next_value);
      if (!child.tail.empty()) put_substitution(values, next_value);
    }
    put8(TOKEN_END_ELEMENT);
  }
  // The size field follows the token (1 byte) and the dependency (2), and counts what comes after
  // itself: an element of 50 bytes stores 43.
  set32(&out_[start + 3], std::uint32_t(out_.size() - start - 7));
}

}  // namespace evtx_writer
