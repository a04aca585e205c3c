// Binary XML written token by token, for tests that need records no writer makes: hostile
// ones, and every token and value type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Bytes of a chunk from offset `base` on (512: where its records begin), with the tokens of
// binary XML.
class Bin {
 public:
  explicit Bin(std::uint32_t base = 512) : base_(base) {}

  std::uint32_t pos() const { return base_ + std::uint32_t(b_.size()); }
  std::vector<std::uint8_t>& bytes() { return b_; }

  Bin& u8(std::uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Bin& u16(std::uint16_t v) { return u8(std::uint8_t(v)).u8(std::uint8_t(v >> 8)); }
  Bin& u32(std::uint32_t v) { return u16(std::uint16_t(v)).u16(std::uint16_t(v >> 16)); }
  Bin& u64(std::uint64_t v) { return u32(std::uint32_t(v)).u32(std::uint32_t(v >> 32)); }
  Bin& raw(const std::vector<std::uint8_t>& v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  Bin& units(const std::u16string& s) {
    for (char16_t c : s) u16(c);
    return *this;
  }

  // A name: defined here the first time, referred to by offset afterwards.
  Bin& name(const std::u16string& n) {
    if (auto it = names_.find(n); it != names_.end()) return u32(it->second);
    u32(pos() + 4);
    names_[n] = pos();
    u32(0).u16(0).u16(std::uint16_t(n.size())).units(n).u16(0);
    return *this;
  }
  Bin& fragment() { return u8(0x0f).u8(1).u8(1).u8(0); }
  Bin& open(const std::u16string& n, bool attributes = false) {
    u8(attributes ? 0x41 : 0x01).u16(0xffff).u32(0).name(n);
    if (attributes) u32(0);  // the size of the attribute list, not needed to read it
    return *this;
  }
  Bin& attribute(const std::u16string& n) { return u8(0x06).name(n); }
  Bin& close_start() { return u8(0x02); }
  Bin& close_empty() { return u8(0x03); }
  Bin& end() { return u8(0x04); }
  Bin& text(const std::u16string& s) {
    return u8(0x05).u8(0x01).u16(std::uint16_t(s.size())).units(s);
  }
  Bin& sub(std::uint16_t id, std::uint8_t type = 0x01) { return u8(0x0d).u16(id).u8(type); }
  Bin& opt(std::uint16_t id, std::uint8_t type = 0x01) { return u8(0x0e).u16(id).u8(type); }
  Bin& eof() { return u8(0x00); }

  // A template instance whose definition is `body` (a fragment), defined here in place; its
  // offset is kept in `definition`.
  Bin& instance(const std::vector<std::uint8_t>& body, std::uint32_t& definition) {
    u8(0x0c).u8(1).u32(7);
    definition = pos() + 4;
    u32(definition);
    u32(0);
    for (int i = 0; i < 16; ++i) u8(0);
    u32(std::uint32_t(body.size()));
    return raw(body);
  }
  // A template instance of a definition made before.
  Bin& instance_of(std::uint32_t definition) { return u8(0x0c).u8(1).u32(7).u32(definition); }
  // The values of an instance: (type, bytes) each.
  Bin& values(const std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>& vs) {
    u32(std::uint32_t(vs.size()));
    for (const auto& [type, bytes] : vs) u16(std::uint16_t(bytes.size())).u8(type).u8(0);
    for (const auto& v : vs) raw(v.second);
    return *this;
  }

 private:
  std::uint32_t base_;
  std::vector<std::uint8_t> b_;
  std::map<std::u16string, std::uint32_t> names_;
};

// Hostile binary XML at chunk offset `base`: a template `levels` deep, each level `fan` copies
// of the one below as binary XML values, the lowest `fan` empty elements: fan^levels elements
// from a few hundred bytes. The definitions lie after its end-of-stream token, where a later
// record can refer to them as well.
inline std::vector<std::uint8_t> fan_out(std::uint32_t base, int fan, int levels) {
  auto head = [&](const std::vector<std::uint32_t>& definitions) {
    std::vector<std::uint8_t> value;  // what the level above fills in
    for (int k = 0; k + 1 < levels; ++k) {
      Bin v;
      v.fragment().instance_of(definitions[std::size_t(k)]);
      if (k == 0) {
        v.values({});
      } else {
        v.values({{0x21, value}});
      }
      value = v.eof().bytes();
    }
    Bin h(base);
    h.fragment().instance_of(definitions[std::size_t(levels - 1)]);
    if (levels == 1) {
      h.values({});
    } else {
      h.values({{0x21, value}});
    }
    return h.eof().bytes();
  };
  std::vector<std::uint32_t> definitions(std::size_t(levels), 0);
  Bin d(base + std::uint32_t(head(definitions).size()));
  for (int k = 0; k < levels; ++k) {
    definitions[std::size_t(k)] = d.pos();
    d.u32(0);
    for (int i = 0; i < 16; ++i) d.u8(0);
    Bin body(d.pos() + 4);
    body.fragment();
    if (k == 0) {
      for (int i = 0; i < fan; ++i) body.open(u"E").close_empty();
    } else {
      body.open(u"R").close_start();
      for (int i = 0; i < fan; ++i) body.sub(0, 0x21);
      body.end();
    }
    body.eof();
    d.u32(std::uint32_t(body.bytes().size())).raw(body.bytes());
  }
  std::vector<std::uint8_t> out = head(definitions);
  out.insert(out.end(), d.bytes().begin(), d.bytes().end());
  return out;
}

// Hostile binary XML at chunk offset `base`: a template of `count` empty elements that all
// bear one name of `length` characters, defined once.
inline std::vector<std::uint8_t> long_names(std::uint32_t base, std::size_t length, int count) {
  Bin r(base);
  r.fragment();
  Bin body(r.pos() + 10 + 24);
  body.fragment().open(u"R").close_start();
  const std::u16string name(length, u'n');
  for (int i = 0; i < count; ++i) body.open(name).close_empty();
  body.end().eof();
  std::uint32_t definition;
  return r.instance(body.bytes(), definition).values({}).eof().bytes();
}

}  // namespace testing_support
