#include "evtx_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

namespace evtx_writer {

namespace {

constexpr char FILE_SIGNATURE[8] = {'E', 'l', 'f', 'F', 'i', 'l', 'e', '\0'};
constexpr char CHUNK_SIGNATURE[8] = {'E', 'l', 'f', 'C', 'h', 'n', 'k', '\0'};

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

constexpr std::uint8_t TYPE_STRING = 0x01;
constexpr std::uint8_t TYPE_FILETIME = 0x11;

std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
  return get16(p) | (std::uint32_t(get16(p + 2)) << 16);
}
std::uint64_t get64(const std::uint8_t* p) {
  return get32(p) | (std::uint64_t(get32(p + 4)) << 32);
}

void set16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void set32(std::uint8_t* p, std::uint32_t v) {
  set16(p, std::uint16_t(v));
  set16(p + 2, std::uint16_t(v >> 16));
}
void set64(std::uint8_t* p, std::uint64_t v) {
  set32(p, std::uint32_t(v));
  set32(p + 4, std::uint32_t(v >> 32));
}

// UTF-8 to UTF-16 code units (little-endian when stored); throws WriterError on bad UTF-8.
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) throw WriterError("text is not UTF-8");
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
    for (std::size_t k = 1; k < len; ++k) {
      auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont >> 6) != 2) throw WriterError("text is not UTF-8");
      c = (c << 6) | (cont & 0x3f);
    }
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xd800 + (c >> 10)));
      out.push_back(char16_t(0xdc00 + (c & 0x3ff)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

// The hash of an element or attribute name that the chunk's string table is keyed by.
std::uint32_t name_hash(const std::u16string& name) {
  std::uint32_t h = 0;
  for (char16_t c : name) h = h * 65599 + c;
  return h;
}

// A stable 128-bit identifier of a template's shape (two FNV-1a passes).
std::array<std::uint8_t, 16> template_guid(const std::string& shape) {
  std::array<std::uint8_t, 16> guid{};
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

std::string utf16_bytes(const std::u16string& s) {
  std::string out(s.size() * 2, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) {
    out[2 * i] = char(s[i] & 0xff);
    out[2 * i + 1] = char(s[i] >> 8);
  }
  return out;
}

std::string le_bytes(std::uint64_t v, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = char((v >> (8 * i)) & 0xff);
  return out;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = unsigned(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = unsigned(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {std::int64_t(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t TICKS_PER_SECOND = 10000000;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t FILETIME_EPOCH_DAYS = 134774;

// A strict left-to-right reader of a time's text.
class TimeCursor {
 public:
  explicit TimeCursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool digits(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i, ++pos_) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      out = out * 10 + (text_[pos_] - '0');
    }
    return true;
  }
  // One or more digits of a fraction of a second, in 100 ns (digits beyond the 7th cut).
  bool fraction(std::int64_t& ticks) {
    ticks = 0;
    int used = 0;
    std::size_t start = pos_;
    for (; pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_) {
      if (used < 7) {
        ticks = ticks * 10 + (text_[pos_] - '0');
        ++used;
      }
    }
    for (; used < 7; ++used) ticks *= 10;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The value types of binary XML that this writer uses.
constexpr std::uint8_t TYPE_NULL = 0x00;
constexpr std::uint8_t TYPE_UINT8 = 0x04;
constexpr std::uint8_t TYPE_UINT16 = 0x06;
constexpr std::uint8_t TYPE_GUID = 0x0f;
constexpr std::uint8_t TYPE_SID = 0x13;
constexpr std::uint8_t TYPE_HEXINT32 = 0x14;
constexpr std::uint8_t TYPE_HEXINT64 = 0x15;

// One substitution value of a record.
struct Value {
  std::uint8_t type;
  std::string bytes;
  bool optional = false;  // an optional substitution (token 0x0e)
};

Value string_value(std::string_view text) {
  Value v{TYPE_STRING, utf16_bytes(to_utf16(text))};
  if (v.bytes.size() > 0xffff) throw WriterError("a value is longer than 32767 characters");
  return v;
}

// `text` as an unsigned decimal without leading zeros, at most `max`.
std::optional<std::uint64_t> plain_decimal(std::string_view text, std::uint64_t max) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > max) return std::nullopt;
  if (std::to_string(v) != text) return std::nullopt;
  return v;
}

// `text` as "0x" and lowercase hex digits without leading zeros, as Windows renders HexInt.
std::optional<std::uint64_t> windows_hex(std::string_view text) {
  if (text.size() < 3 || text.size() > 18 || text.substr(0, 2) != "0x") return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (fmt::format("0x{:x}", v) != text) return std::nullopt;
  return v;
}

// The binary SID of "S-1-<authority>-<sub>..." with an authority below 2^32 (Windows renders
// larger ones in hex) and at most 15 sub-authorities, when that is how Windows renders it.
std::optional<std::string> windows_sid(std::string_view text) {
  if (text.substr(0, 4) != "S-1-") return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::string_view rest = text.substr(4);
  for (;;) {
    auto dash = rest.find('-');
    auto part = plain_decimal(rest.substr(0, dash), 0xffffffff);
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() > 16) return std::nullopt;
  std::string out;
  out += char(1);
  out += char(parts.size() - 1);
  for (int shift = 40; shift >= 0; shift -= 8) out += char((parts[0] >> shift) & 0xff);
  for (std::size_t i = 1; i < parts.size(); ++i) out += le_bytes(parts[i], 4);
  return out;
}

// The binary GUID of "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in uppercase hex.
std::optional<std::string> windows_guid(std::string_view text) {
  static constexpr std::string_view PATTERN = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != PATTERN.size()) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (PATTERN[i] != 'X') {
      if (c != PATTERN[i]) return std::nullopt;
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
      hex += c;
    } else {
      return std::nullopt;
    }
  }
  auto field = [&](std::size_t at, std::size_t digits) {
    std::uint64_t v = 0;
    std::from_chars(hex.data() + at, hex.data() + at + digits, v, 16);
    return v;
  };
  // Data1, Data2 and Data3 little-endian; Data4 byte by byte.
  std::string out = le_bytes(field(0, 8), 4) + le_bytes(field(8, 4), 2) + le_bytes(field(12, 4), 2);
  for (std::size_t i = 16; i < 32; i += 2) out += char(field(i, 2));
  return out;
}

// The typed value of `text` found anywhere in an event: SID, GUID or hex integer.
std::optional<Value> windows_generic(std::string_view text) {
  if (auto sid = windows_sid(text)) return Value{TYPE_SID, std::move(*sid)};
  if (auto guid = windows_guid(text)) return Value{TYPE_GUID, std::move(*guid)};
  if (auto hex = windows_hex(text)) {
    if (*hex <= 0xffffffff) return Value{TYPE_HEXINT32, le_bytes(*hex, 4)};
    return Value{TYPE_HEXINT64, le_bytes(*hex, 8)};
  }
  return std::nullopt;
}

// Where a value stands: the element it is in (or whose attribute it is) and its two ancestors.
struct Place {
  std::string_view element, parent, grandparent;
  bool in_system() const { return parent == "System" && grandparent == "Event"; }
};

// The value of an element's text as Windows types it, or a string.
Value windows_text_value(const Place& at, std::string_view text) {
  if (at.in_system()) {
    std::optional<Value> v;
    if (at.element == "EventID" || at.element == "Task") {
      if (auto n = plain_decimal(text, 0xffff)) v = Value{TYPE_UINT16, le_bytes(*n, 2)};
    } else if (at.element == "Version" || at.element == "Level" || at.element == "Opcode") {
      if (auto n = plain_decimal(text, 0xff)) v = Value{TYPE_UINT8, le_bytes(*n, 1)};
    } else if (at.element == "Keywords") {
      if (auto n = windows_hex(text)) v = Value{TYPE_HEXINT64, le_bytes(*n, 8)};
    } else {
      v = windows_generic(text);
    }
    return v ? *v : string_value(text);
  }
  if (auto v = windows_generic(text)) return *v;
  return string_value(text);
}

Value windows_attribute_value(const Place& at, std::string_view name, std::string_view text) {
  if (at.in_system() && at.element == "TimeCreated" && name == "SystemTime") {
    auto t = filetime_from_text(text);
    if (t && render_filetime(*t) == text) return Value{TYPE_FILETIME, le_bytes(*t, 8)};
    return string_value(text);
  }
  if (auto v = windows_generic(text)) return *v;
  return string_value(text);
}

// Namespace declarations and the names of Data elements are the template's own text.
bool template_text(const Element& e, const Attribute& a) {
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
      if (!child.tail.empty()) add(string_value(child.tail), shape, values);
    }
    shape += '/';
  }

 private:
  // A NULL value is always optional (it would render as empty otherwise); with Windows
  // types every other value that is not empty is, too.
  void add(Value v, std::string& shape, std::vector<Value>& values) {
    v.optional = v.type == TYPE_NULL || (windows_types_ && !v.bytes.empty());
    shape += v.optional ? 'o' : 'n';
    // The declared type of a NULL value is that of a string.
    shape += char(v.type == TYPE_NULL ? TYPE_STRING : v.type);
    values.push_back(std::move(v));
  }

  bool windows_types_;
};

// The CRC32 of RFC 1952 (zlib's), which EVTX checksums use.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  return std::uint32_t(::crc32_z(0, data, size));
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::uint64_t filetime_from_unix_micros(std::int64_t micros) {
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  return std::uint64_t((micros + 11644473600LL * 1000000) * 10);
}

std::optional<std::uint64_t> filetime_from_text(std::string_view text) {
  TimeCursor in(text);
  int year, month, day, hour, minute, second;
  if (!in.digits(4, year) || !in.take('-') || !in.digits(2, month) || !in.take('-') ||
      !in.digits(2, day) || !(in.take('T') || in.take(' ')) || !in.digits(2, hour) ||
      !in.take(':') || !in.digits(2, minute) || !in.take(':') || !in.digits(2, second)) {
    return std::nullopt;
  }
  std::int64_t fraction = 0;
  if ((in.take('.') || in.take(',')) && !in.fraction(fraction)) return std::nullopt;
  int offset_minutes = 0;
  if (!in.take('Z')) {
    bool negative = in.take('-');
    int oh, om;
    if ((!negative && !in.take('+')) || !in.digits(2, oh) || !in.take(':') || !in.digits(2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
  }
  if (!in.at_end() || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::int64_t days = days_from_civil(year, unsigned(month), unsigned(day));
  Civil back = civil_from_days(days);
  if (back.y != year || back.m != unsigned(month) || back.d != unsigned(day)) return std::nullopt;
  std::int64_t seconds = (days + FILETIME_EPOCH_DAYS) * 86400 + hour * 3600 + minute * 60 + second -
                         offset_minutes * 60;
  std::int64_t ticks = seconds * TICKS_PER_SECOND + fraction;
  const std::int64_t end =
      (days_from_civil(10000, 1, 1) + FILETIME_EPOCH_DAYS) * 86400 * TICKS_PER_SECOND;
  if (ticks < 0 || ticks >= end) return std::nullopt;
  return std::uint64_t(ticks);
}

std::string render_filetime(std::uint64_t filetime) {
  auto ticks = std::int64_t(filetime);
  std::int64_t seconds = ticks / TICKS_PER_SECOND;
  Civil c = civil_from_days(seconds / 86400 - FILETIME_EPOCH_DAYS);
  std::int64_t in_day = seconds % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}00Z", c.y, c.m, c.d, in_day / 3600,
                     in_day / 60 % 60, in_day % 60, ticks % TICKS_PER_SECOND);
}

// Encodes one record at the chunk's free offset. Names and templates new to the chunk are
// defined in place; they become the chunk's own only when the record is committed, since a
// record that does not fit is encoded again at the start of the next chunk.
class Writer::RecordEncoder {
 public:
  RecordEncoder(const Chunk& chunk, bool windows_types)
      : chunk_(chunk), tables_(chunk.tables), windows_types_(windows_types) {}

  void encode(const Element& event, std::uint64_t number, std::uint64_t written) {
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
    std::uint32_t template_id = get32(guid.data());
    put32(template_id);
    if (auto known = find(chunk_.templates, new_templates_, shape)) {
      put32(*known);
    } else {
      // The definition follows at once: next in its hash chain, identifier, data size, data.
      std::uint32_t offset = position() + 4;
      put32(offset);
      std::uint32_t& head = tables_.template_heads[template_id % 32];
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
      set32(&out_[size_at], std::uint32_t(out_.size() - data_start));
      new_templates_.emplace(std::move(shape), offset);
    }
    put32(std::uint32_t(values.size()));
    for (const auto& v : values) {
      put16(std::uint16_t(v.bytes.size()));
      put8(v.type);
      put8(0);
    }
    for (const auto& v : values) out_.insert(out_.end(), v.bytes.begin(), v.bytes.end());
    put8(TOKEN_EOF);  // ends the record's binary XML document
    std::uint32_t size = std::uint32_t(out_.size() + 4);
    put32(size);
    set32(&out_[4], size);
  }

  const std::vector<std::uint8_t>& bytes() const { return out_; }

  // Makes the record's names, templates and tables the chunk's.
  void commit(Chunk& chunk) {
    chunk.names.merge(new_names_);
    chunk.templates.merge(new_templates_);
    chunk.tables = tables_;
  }

 private:
  using Offsets = std::unordered_map<std::string, std::uint32_t>;

  static std::optional<std::uint32_t> find(const Offsets& a, const Offsets& b,
                                           const std::string& key) {
    if (auto it = a.find(key); it != a.end()) return it->second;
    if (auto it = b.find(key); it != b.end()) return it->second;
    return std::nullopt;
  }

  std::uint32_t position() const { return chunk_.free + std::uint32_t(out_.size()); }
  void put8(std::uint8_t v) { out_.push_back(v); }
  void put16(std::uint16_t v) {
    put8(std::uint8_t(v));
    put8(std::uint8_t(v >> 8));
  }
  void put32(std::uint32_t v) {
    put16(std::uint16_t(v));
    put16(std::uint16_t(v >> 16));
  }
  void put64(std::uint64_t v) {
    put32(std::uint32_t(v));
    put32(std::uint32_t(v >> 32));
  }
  void put_fragment_header() {
    put8(TOKEN_FRAGMENT_HEADER);
    put8(1);  // major version
    put8(1);  // minor version
    put8(0);  // flags
  }

  // The offset of a name's string in the chunk; the string itself follows at once when the
  // chunk does not hold it yet.
  void put_name(const std::string& name) {
    if (auto known = find(chunk_.names, new_names_, name)) {
      put32(*known);
      return;
    }
    std::uint32_t offset = position() + 4;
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

  // The next substitution, as Describer planned it.
  void put_substitution(const std::vector<Value>& values, std::uint16_t& next_value) {
    const Value& v = values[next_value];
    put8(v.optional ? TOKEN_OPTIONAL_SUBSTITUTION : TOKEN_NORMAL_SUBSTITUTION);
    put16(next_value++);
    put8(v.type == TYPE_NULL ? TYPE_STRING : v.type);
  }

  // A text of the template itself.
  void put_text_value(std::string_view text) {
    std::u16string chars = to_utf16(text);
    if (chars.size() > 0xffff) throw WriterError("a value is longer than 65535 characters");
    put8(TOKEN_VALUE);
    put8(TYPE_STRING);
    put16(std::uint16_t(chars.size()));
    for (char16_t c : chars) put16(c);
  }

  // The element's part of the template: its name, its attributes and its content, in the
  // order in which Describer made the values.
  void put_element(const Element& e, const std::vector<Value>& values, std::uint16_t& next_value) {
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
      set32(&out_[list_at], std::uint32_t(out_.size() - list_at - 4));
    }
    if (e.null) {
      put8(TOKEN_CLOSE_START_ELEMENT);
      put_substitution(values, next_value);
      put8(TOKEN_END_ELEMENT);
    } else if (e.text.empty() && e.children.empty()) {
      put8(TOKEN_CLOSE_EMPTY_ELEMENT);
    } else {
      put8(TOKEN_CLOSE_START_ELEMENT);
      if (!e.text.empty()) put_substitution(values, next_value);
      for (const auto& child : e.children) {
        put_element(child, values, next_value);
        if (!child.tail.empty()) put_substitution(values, next_value);
      }
      put8(TOKEN_END_ELEMENT);
    }
    set32(&out_[start + 3], std::uint32_t(out_.size() - start - 7));
  }

  const Chunk& chunk_;
  Tables tables_;
  bool windows_types_;
  Offsets new_names_;
  Offsets new_templates_;
  std::vector<std::uint8_t> out_;
};

Writer::Writer(int fd, Options options) : fd_(fd), options_(options) {}

Writer::Writer(const std::string& path, Options options) : options_(options) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_errno("cannot create " + path);
  next_record_ = options.first_record;
  start_chunk();
}

Writer Writer::append(const std::string& path, Options options) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open " + path);
  Writer w(fd, options);
  auto refuse = [&](std::string_view why) {
    throw WriterError(fmt::format("{}: cannot append: {}", path, why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("cannot read " + path);
  std::vector<std::uint8_t> header(FILE_HEADER_SIZE);
  if (std::size_t(st.st_size) < FILE_HEADER_SIZE) refuse("shorter than a file header");
  w.pread_all(header.data(), header.size(), 0);
  if (std::memcmp(header.data(), FILE_SIGNATURE, 8) != 0) refuse("not an EVTX file");
  if (get32(&header[124]) != crc32(header.data(), 120)) refuse("file header checksum mismatch");
  if (get32(&header[120]) != 0) refuse("the file is marked dirty or full");
  std::size_t chunks = get16(&header[42]);
  w.next_record_ = get64(&header[24]);
  if (std::uint64_t(st.st_size) != FILE_HEADER_SIZE + chunks * CHUNK_SIZE) {
    refuse("its size is not that of its chunks");
  }
  if (chunks == 0) {
    w.start_chunk();
    return w;
  }
  w.chunk_index_ = chunks - 1;
  Chunk& c = w.chunk_;
  w.pread_all(c.data.data(), CHUNK_SIZE, off_t(FILE_HEADER_SIZE + w.chunk_index_ * CHUNK_SIZE));
  const std::uint8_t* d = c.data.data();
  if (std::memcmp(d, CHUNK_SIGNATURE, 8) != 0) refuse("its last chunk has no chunk signature");
  c.first_number = get64(d + 8);
  std::uint64_t last_number = get64(d + 16);
  c.free = get32(d + 48);
  if (last_number < c.first_number || last_number + 1 != w.next_record_ ||
      c.free < CHUNK_HEADER_SIZE || c.free > CHUNK_SIZE) {
    refuse("its last chunk does not end with its last record");
  }
  c.count = std::size_t(last_number - c.first_number + 1);
  for (int i = 0; i < 64; ++i) c.tables.string_heads[i] = get32(d + 128 + 4 * i);
  for (int i = 0; i < 32; ++i) c.tables.template_heads[i] = get32(d + 384 + 4 * i);
  for (std::uint32_t at = CHUNK_HEADER_SIZE; at < c.free;) {
    std::uint32_t size = get32(d + at + 4);
    if (get32(d + at) != 0x00002a2a || size < 28 || at + size > c.free) refuse("a bad record");
    c.records.push_back({at, size, c.tables});
    at += size;
  }
  if (c.records.size() != c.count) refuse("its last chunk does not hold the records it counts");
  // Names and templates are defined again where the appended records first use them.
  return w;
}

Writer::Writer(Writer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      options_(other.options_),
      next_record_(other.next_record_),
      chunk_index_(other.chunk_index_),
      chunk_(std::move(other.chunk_)),
      finished_(other.finished_) {}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

void Writer::start_chunk() {
  chunk_ = Chunk{};
  chunk_.first_number = next_record_;
}

std::uint64_t Writer::add(const Element& event, std::uint64_t written) {
  if (finished_) throw WriterError("the file is finished");
  if (options_.chunk_records > 0 && chunk_.count >= options_.chunk_records) {
    pad_last_record();
    write_chunk(chunk_.count, false);
    ++chunk_index_;
    start_chunk();
  }
  auto encoder = std::make_optional<RecordEncoder>(chunk_, options_.windows_types);
  encoder->encode(event, next_record_, written);
  if (chunk_.free + encoder->bytes().size() > CHUNK_SIZE) {
    if (chunk_.count == 0) throw WriterError("an event does not fit in one chunk");
    pad_last_record();
    write_chunk(chunk_.count, false);
    ++chunk_index_;
    start_chunk();
    encoder.emplace(chunk_, options_.windows_types);
    encoder->encode(event, next_record_, written);
    if (chunk_.free + encoder->bytes().size() > CHUNK_SIZE) {
      throw WriterError("an event does not fit in one chunk");
    }
  }
  const auto& bytes = encoder->bytes();
  std::copy(bytes.begin(), bytes.end(), chunk_.data.begin() + chunk_.free);
  encoder->commit(chunk_);
  chunk_.records.push_back({chunk_.free, std::uint32_t(bytes.size()), chunk_.tables});
  chunk_.free += std::uint32_t(bytes.size());
  ++chunk_.count;
  return next_record_++;
}

void Writer::pad_last_record() {
  if (!options_.chunk_tail || chunk_.records.empty()) return;
  std::uint32_t gap = std::uint32_t(CHUNK_SIZE) - chunk_.free;
  if (gap <= *options_.chunk_tail) return;
  std::uint32_t pad = gap - *options_.chunk_tail;
  RecordSpan& last = chunk_.records.back();
  // Zeros between the end of the record's document and the copy of its size.
  std::uint8_t* end = chunk_.data.data() + last.offset + last.size;
  std::fill_n(end - 4, pad, 0);
  last.size += pad;
  set32(end - 4 + pad, last.size);
  set32(chunk_.data.data() + last.offset + 4, last.size);
  chunk_.free += pad;
}

void Writer::write_chunk(std::size_t counted, bool partial) {
  std::uint8_t* d = chunk_.data.data();
  const RecordSpan& last = chunk_.records[counted - 1];
  std::uint32_t counted_end = last.offset + last.size;
  std::memcpy(d, CHUNK_SIGNATURE, 8);
  set64(d + 8, chunk_.first_number);
  set64(d + 16, chunk_.first_number + counted - 1);
  set64(d + 24, chunk_.first_number);
  set64(d + 32, chunk_.first_number + counted - 1);
  set32(d + 40, 128);
  set32(d + 44, last.offset);
  set32(d + 48, counted_end);
  set32(d + 52, crc32(d + CHUNK_HEADER_SIZE, counted_end - CHUNK_HEADER_SIZE));
  std::memset(d + 56, 0, 68);
  for (int i = 0; i < 64; ++i) set32(d + 128 + 4 * i, last.tables_after.string_heads[i]);
  for (int i = 0; i < 32; ++i) set32(d + 384 + 4 * i, last.tables_after.template_heads[i]);
  std::uint32_t checksum = crc32(d, 120);
  checksum = std::uint32_t(::crc32_z(checksum, d + 128, CHUNK_HEADER_SIZE - 128));
  set32(d + 124, checksum);
  std::size_t size = partial ? chunk_.free : CHUNK_SIZE;
  pwrite_all(d, size, off_t(FILE_HEADER_SIZE + chunk_index_ * CHUNK_SIZE));
}

void Writer::write_file_header(std::uint64_t next_record, std::size_t chunks, bool dirty) {
  if (chunks > 0xffff) throw WriterError("more chunks than a file header can count");
  std::vector<std::uint8_t> h(FILE_HEADER_SIZE);
  std::memcpy(h.data(), FILE_SIGNATURE, 8);
  set64(&h[8], 0);                             // first chunk number
  set64(&h[16], chunks > 0 ? chunks - 1 : 0);  // last chunk number
  set64(&h[24], next_record);
  set32(&h[32], 128);
  set16(&h[36], 1);  // format version 3.1
  set16(&h[38], 3);
  set16(&h[40], std::uint16_t(FILE_HEADER_SIZE));
  set16(&h[42], std::uint16_t(chunks));
  set32(&h[120], dirty ? 1 : 0);
  set32(&h[124], crc32(h.data(), 120));
  pwrite_all(h.data(), h.size(), 0);
}

void Writer::finish(const Damage& damage) {
  if (finished_) throw WriterError("the file is finished");
  finished_ = true;
  std::size_t uncounted = damage.unflushed_records + (damage.torn_last_record ? 1 : 0);
  if (uncounted > 0 && uncounted >= chunk_.count) {
    throw WriterError(fmt::format("the last chunk holds {} records: too few to leave {} uncounted",
                                  chunk_.count, uncounted));
  }
  std::size_t chunks = chunk_index_;
  std::uint64_t next_counted = chunk_.first_number;
  if (chunk_.count > 0) {
    if (damage.torn_last_record) {
      RecordSpan& torn = chunk_.records.back();
      std::uint32_t kept = torn.size / 2;
      std::fill_n(chunk_.data.begin() + torn.offset + kept, torn.size - kept, 0);
      chunk_.free = torn.offset + kept;
    }
    std::size_t counted = chunk_.count - uncounted;
    write_chunk(counted, damage.partial_last_chunk);
    next_counted = chunk_.first_number + counted;
    ++chunks;
  }
  write_file_header(next_counted, chunks, uncounted > 0);
  off_t size = off_t(FILE_HEADER_SIZE + chunks * CHUNK_SIZE);
  if (damage.partial_last_chunk && chunk_.count > 0) size -= off_t(CHUNK_SIZE - chunk_.free);
  if (::ftruncate(fd_, size) != 0) throw_errno("cannot set the file size");

  for (const auto& c : damage.chunks) {
    if (c.index >= chunks) {
      throw WriterError(fmt::format("no chunk {} to damage: the file has {}", c.index, chunks));
    }
    off_t at = off_t(FILE_HEADER_SIZE + c.index * CHUNK_SIZE);
    std::uint8_t header[CHUNK_HEADER_SIZE];
    pread_all(header, sizeof header, at);
    // The header's own signature, or eight bytes halfway through the records.
    off_t flip_at = at;
    if (c.kind == Damage::Kind::records) {
      std::uint32_t free = get32(header + 48);
      flip_at = at + off_t(CHUNK_HEADER_SIZE + (free - CHUNK_HEADER_SIZE) / 2);
    }
    std::uint8_t bytes[8];
    pread_all(bytes, sizeof bytes, flip_at);
    for (auto& b : bytes) b ^= 0xff;
    pwrite_all(bytes, sizeof bytes, flip_at);
  }
}

void Writer::pwrite_all(const std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot write");
    data += n;
    size -= std::size_t(n);
    offset += n;
  }
}

void Writer::pread_all(std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd_, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot read");
    if (n == 0) throw WriterError("the file ends early");
    data += n;
    size -= std::size_t(n);
    offset += n;
  }
}

}  // namespace evtx_writer
