#include "auditlog/binxml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "auditlog/binxml_internal.h"

namespace binxml {

using namespace detail;

namespace {

constexpr std::string_view XML_NAMESPACE_URI = "http://www.w3.org/XML/1998/namespace";

}  // namespace

Decoder::Decoder(std::vector<std::string> aliases, std::string canonical)
    : aliases_(std::move(aliases)), canonical_(std::move(canonical)) {}

Findings Decoder::decode(const Chunk& chunk, std::uint32_t begin, std::uint32_t end,
                         xml::Handler& handler) {
  if (end > chunk.bytes.size() || begin > end) {
    throw Damaged(fmt::format("the record lies outside its chunk (offset {})", begin));
  }
  chunk_ = chunk;
  if (chunk.serial != names_serial_) {
    names_serial_ = chunk.serial;
    name_index_.clear();
    names_.clear();
    arrays_.clear();
    chunk_steps_ = 0;
    chunk_output_ = 0;
  }
  arena_.clear();
  ops_.clear();
  attributes_.clear();
  raw_.clear();
  namespaces_.clear();
  template_depth_ = 0;
  findings_ = {};
  Cursor c(chunk_, begin, end);
  if (chunk_steps_ > MAX_CHUNK_STEPS || chunk_output_ > MAX_CHUNK_OUTPUT) over_budget(c);
  fragment(c, nullptr, 0);
  if (ops_.empty()) c.fail("the record holds no element");
  emit(handler);
  return findings_;
}

// A fragment: its header, then elements or a template instance. It runs up to the
// end-of-stream token or the end of the stretch: a value's binary XML may stop without one.
void Decoder::fragment(Cursor& c, const Substitutions* subs, std::size_t depth) {
  while (!c.done()) {
    step(c);
    std::uint8_t token = c.peek();
    switch (base(token)) {
      case T_EOF:
        c.u8();
        return;
      case T_FRAGMENT_HEADER:
        c.take(4);
        break;
      case T_TEMPLATE_INSTANCE:
        template_instance(c, depth);
        break;
      case T_OPEN_START:
        element(c, subs, depth, -1);
        break;
      default:
        c.fail(fmt::format("unexpected token 0x{:02x}", token));
    }
  }
}

void Decoder::template_instance(Cursor& c, std::size_t depth) {
  if (template_depth_ >= MAX_TEMPLATE_DEPTH) c.fail("templates nested too deep");
  step(c);
  c.take(2);  // the token and a byte of no use
  c.u32();    // the template's identifier
  std::uint32_t definition = c.u32();
  // The definition: next in its hash chain (4), GUID (16), data size (4), data.
  const std::size_t chunk_size = chunk_.bytes.size();
  if (definition > chunk_size || chunk_size - definition < 24) {
    c.fail("a template reference outside the chunk");
  }
  std::uint32_t data_size = get32(chunk_.bytes.data() + definition + 20);
  if (data_size > chunk_size - definition - 24) c.fail("a template that runs past its chunk");
  if (definition == c.at()) c.take(24 + std::size_t(data_size));  // defined here, in place

  Substitutions& subs = substitutions_[template_depth_];
  subs.clear();
  std::uint32_t count = c.u32();
  if (count > 0xffff) c.fail("too many substitution values");
  const std::uint8_t* descriptors = c.take(std::size_t(count) * 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t size = get16(descriptors + 4 * i);
    std::uint8_t type = descriptors[4 * i + 2];
    std::uint32_t at = c.at();
    c.take(size);
    subs.push_back({at, size, type});
  }
  Cursor body(chunk_, definition + 24, definition + 24 + data_size);
  ++template_depth_;
  fragment(body, &subs, depth);
  --template_depth_;
}

void Decoder::element(Cursor& c, const Substitutions* subs, std::size_t depth, int item) {
  if (depth >= MAX_DEPTH) c.fail("elements nested too deep");
  step(c);
  const Cursor start = c;
  const std::size_t ops_mark = ops_.size(), arena_mark = arena_.size();
  const std::size_t attributes_mark = attributes_.size(), raw_mark = raw_.size();
  const std::size_t namespaces_mark = namespaces_.size();
  auto undo = [&] {
    ops_.resize(ops_mark);
    arena_.resize(arena_mark);
    attributes_.resize(attributes_mark);
    raw_.resize(raw_mark);
    namespaces_.resize(namespaces_mark);
  };

  bool has_attributes = (c.u8() & MORE) != 0;
  c.u16();  // dependency identifier
  c.u32();  // size of the rest of the element
  std::uint32_t name = name_at(c.u32(), c);
  std::size_t items = 0;  // items of an array value in the content
  if (has_attributes) attribute_list(c, subs, depth, item, items);
  open_element(name, raw_mark, c);
  bool empty_optional = !content(c, subs, depth, item, items);

  if (items > 0 && item < 0) {
    // An array in the content: the element once for each of its items, as Windows renders it.
    undo();
    for (std::size_t i = 0; i < items; ++i) {
      Cursor again = start;
      element(again, subs, depth, int(i));
      c = again;
    }
    return;
  }
  // A NULL optional value in the content leaves the element out.
  if (empty_optional) {
    undo();
    return;
  }
  ops_.push_back({Op::Kind::end, 0, 0, 0});
  namespaces_.resize(namespaces_mark);
}

void Decoder::attribute_list(Cursor& c, const Substitutions* subs, std::size_t depth, int item,
                             std::size_t& items) {
  c.u32();  // size of the attribute list
  while (!c.done() && base(c.peek()) == T_ATTRIBUTE) {
    step(c);
    c.u8();
    std::uint32_t attribute_name = name_at(c.u32(), c);
    std::uint32_t value = std::uint32_t(arena_.size());
    bool empty_optional = false;
    while (!c.done() && is_value_token(c.peek())) {
      if (!value_piece(c, subs, depth, item, true, items)) empty_optional = true;
    }
    std::uint32_t size = std::uint32_t(arena_.size() - value);
    if (empty_optional) {  // a NULL optional value: the attribute is left out
      arena_.resize(value);
      continue;
    }
    arena_.push_back('\0');
    raw_.push_back({attribute_name, value, size});
  }
}

void Decoder::open_element(std::uint32_t name, std::size_t raw_mark, const Cursor& c) {
  // Namespace declarations are attributes in binary XML; the parser takes them as scope.
  for (std::size_t i = raw_mark; i < raw_.size(); ++i) {
    const std::string& n = names_[raw_[i].name];
    if (n == "xmlns" || n.starts_with("xmlns:")) {
      std::uint32_t prefix = std::uint32_t(arena_.size());
      put(n == "xmlns" ? std::string_view() : std::string_view(n).substr(6));
      made(arena_.size() - prefix, c);
      namespaces_.push_back(
          {prefix, std::uint32_t(arena_.size() - prefix), raw_[i].value, raw_[i].size});
    }
  }
  std::uint32_t qualified = std::uint32_t(arena_.size());
  put(qualify(names_[name], true));
  arena_.push_back('\0');
  made(arena_.size() - qualified, c);  // a long name counts each time it is used
  Op open{Op::Kind::start, qualified, 0, std::uint32_t(attributes_.size())};
  for (std::size_t i = raw_mark; i < raw_.size(); ++i) {
    const std::string& n = names_[raw_[i].name];
    if (n == "xmlns" || n.starts_with("xmlns:")) continue;
    std::uint32_t at = std::uint32_t(arena_.size());
    put(qualify(n, false));
    arena_.push_back('\0');
    made(arena_.size() - at, c);
    attributes_.push_back(at);
    attributes_.push_back(raw_[i].value);
    ++open.size;
  }
  raw_.resize(raw_mark);
  ops_.push_back(open);
}

std::string_view Decoder::qualify(const std::string& raw, bool is_element) {
  std::string_view local = raw, prefix;
  if (auto colon = local.find(':'); colon != std::string_view::npos) {
    prefix = local.substr(0, colon);
    local.remove_prefix(colon + 1);
  } else if (!is_element) {
    return std::string_view(raw);  // unprefixed attributes have no namespace
  }
  std::string_view uri = uri_of(prefix);
  if (is_element && std::find(aliases_.begin(), aliases_.end(), uri) != aliases_.end()) {
    uri = canonical_;
  }
  if (uri.empty() && !prefix.empty()) return std::string_view(raw);  // unbound: as written
  scratch_.assign(uri);
  if (!uri.empty()) scratch_ += xml::NAMESPACE_SEPARATOR;
  scratch_ += local;
  return std::string_view(scratch_);
}

bool Decoder::content(Cursor& c, const Substitutions* subs, std::size_t depth, int item,
                      std::size_t& items) {
  std::uint8_t close = c.u8();
  if (close == T_CLOSE_EMPTY) return true;
  if (close != T_CLOSE_START) {
    c.fail(fmt::format("unexpected token 0x{:02x} after an element's attributes", close));
  }
  bool rendered = true;
  for (;;) {
    step(c);
    std::uint8_t token = c.peek();
    switch (base(token)) {
      case T_END_ELEMENT:
        c.u8();
        return rendered;
      case T_OPEN_START:
        element(c, subs, depth + 1, -1);
        break;
      case T_PI_TARGET:  // processing instructions are not reported, as with expat
        c.u8();
        name_at(c.u32(), c);
        break;
      case T_PI_DATA:
        c.u8();
        c.take(std::size_t(c.u16()) * 2);
        break;
      default:
        if (!is_value_token(token)) c.fail(fmt::format("unexpected token 0x{:02x}", token));
        if (!value_piece(c, subs, depth, item, false, items)) rendered = false;
    }
  }
}

// Returns false for an optional substitution whose value is NULL (it renders nothing).
bool Decoder::value_piece(Cursor& c, const Substitutions* subs, std::size_t depth, int item,
                          bool in_attribute, std::size_t& items) {
  const std::uint32_t text = std::uint32_t(arena_.size());
  std::uint8_t token = base(c.u8());
  switch (token) {
    case T_VALUE: {
      std::uint8_t type = c.u8();
      if (type != V_STRING) c.fail(fmt::format("a value token of type 0x{:02x}", type));
      std::uint16_t units = c.u16();
      utf16(c.take(std::size_t(units) * 2), units);
      break;
    }
    case T_CDATA: {
      std::uint16_t units = c.u16();
      utf16(c.take(std::size_t(units) * 2), units);
      break;
    }
    case T_CHAR_REF: {
      std::uint16_t unit = c.u16();
      if (unit >= 0xd800 && unit <= 0xdfff) {
        ++findings_.replaced_surrogates;
        put_code_point(0xfffd);
      } else if (unit != 0) {
        put_code_point(unit);
      }
      break;
    }
    case T_ENTITY_REF: {
      const std::string& name = names_[name_at(c.u32(), c)];
      if (name == "amp") {
        put("&");
      } else if (name == "lt") {
        put("<");
      } else if (name == "gt") {
        put(">");
      } else if (name == "quot") {
        put("\"");
      } else if (name == "apos") {
        put("'");
      } else {
        c.fail(fmt::format("a reference to the undefined entity '{}'", name));
      }
      break;
    }
    default: {  // a substitution
      std::uint16_t id = c.u16();
      c.u8();  // the type the template expects; the value's own type decides
      if (subs == nullptr || id >= subs->size()) c.fail("a substitution without its value");
      const Substitution& s = (*subs)[id];
      // An optional substitution whose value is NULL leaves out what encloses it; an empty
      // value of another type renders as empty, as for a normal one.
      if (token == T_OPTIONAL_SUBSTITUTION && s.type == V_NULL) return false;
      if (s.type == V_BINARY_XML) {
        if (in_attribute) c.fail("binary XML in an attribute value");
        Cursor value(chunk_, s.at, s.at + s.size);
        fragment(value, nullptr, depth + 1);
        return true;
      }
      if (s.type & V_ARRAY) {
        render_array(s, item, in_attribute, items, c);
      } else {
        render_one(s.type, chunk_.bytes.data() + s.at, s.size, c);
      }
    }
  }
  made(arena_.size() - text, c);
  if (!in_attribute) add_text(text);
  return true;
}

// Text since `begin` joins the text just before it, or is a piece of its own.
void Decoder::add_text(std::uint32_t begin) {
  std::uint32_t size = std::uint32_t(arena_.size()) - begin;
  if (size == 0) return;
  if (!ops_.empty() && ops_.back().kind == Op::Kind::text &&
      ops_.back().begin + ops_.back().size == begin) {
    ops_.back().size += size;
    return;
  }
  ops_.push_back({Op::Kind::text, begin, size, 0});
}

// The name whose string is at `offset` in the chunk: next in its hash chain (4), hash (2),
// number of UTF-16 units (2), the units, a NUL unit. When it is defined here, in place, the
// cursor goes past it.
std::uint32_t Decoder::name_at(std::uint32_t offset, Cursor& c) {
  const std::size_t chunk_size = chunk_.bytes.size();
  if (offset > chunk_size || chunk_size - offset < 8) c.fail("a name outside the chunk");
  const std::uint8_t* p = chunk_.bytes.data() + offset;
  std::size_t units = get16(p + 6);
  std::size_t size = 8 + 2 * units + 2;
  if (size > chunk_size - offset) c.fail("a name that runs past its chunk");
  if (offset == c.at()) c.take(size);
  auto [it, added] = name_index_.try_emplace(offset, std::uint32_t(names_.size()));
  if (added) {
    // Decoded in the arena's spare room, then kept.
    std::size_t mark = arena_.size();
    utf16(p + 8, units);
    std::string name = arena_.substr(mark);
    arena_.resize(mark);
    if (name.empty()) {
      name_index_.erase(it);
      c.fail("an empty name");
    }
    names_.push_back(std::move(name));
  }
  return it->second;
}

std::string_view Decoder::uri_of(std::string_view prefix) const {
  if (prefix == "xml") return XML_NAMESPACE_URI;
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    if (std::string_view(arena_).substr(it->prefix, it->prefix_size) == prefix) {
      return std::string_view(arena_).substr(it->uri, it->uri_size);
    }
  }
  return {};
}

void Decoder::step(const Cursor& c) {
  ++work_.steps;
  if (++chunk_steps_ > MAX_CHUNK_STEPS) over_budget(c);
}

void Decoder::made(std::size_t bytes, const Cursor& c) {
  work_.output += bytes;
  chunk_output_ += bytes;
  if (chunk_output_ > MAX_CHUNK_OUTPUT) over_budget(c);
}

void Decoder::over_budget(const Cursor& c) const {
  throw OverBudget(fmt::format(
      "the records of the chunk expand beyond what a chunk may hold: {} steps, {} bytes of "
      "names and text (chunk offset {})",
      chunk_steps_, chunk_output_, c.at()));
}

void Decoder::put(std::string_view s) { arena_.append(s); }

void Decoder::emit(xml::Handler& handler) {
  driver_.enabled_ = true;
  for (const Op& op : ops_) {
    switch (op.kind) {
      case Op::Kind::start:
        pointers_.clear();
        for (std::uint32_t i = 0; i < 2 * op.size; ++i) {
          pointers_.push_back(arena_.data() + attributes_[op.attributes + i]);
        }
        pointers_.push_back(nullptr);
        handler.start_element(arena_.data() + op.begin, pointers_.data());
        break;
      case Op::Kind::text:
        if (driver_.enabled_) handler.text(arena_.data() + op.begin, op.size);
        break;
      case Op::Kind::end:
        handler.end_element();
        break;
    }
  }
}

}  // namespace binxml
