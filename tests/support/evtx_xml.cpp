/*
 * Renders events as XML text, from either side of the EVTX format, and works on the chunks of EVTX
 * files on disk. element_xml walks the test writer's element tree, while record_xml has the
 * decoder drive a Writer with a record's binary XML; both pass text through escape. The two spell
 * an empty element differently: the first gives <a></a>, the second <a/>.
 */
#include "support/evtx_xml.h"

#include <zlib.h>

#include <cstddef>
#include <fstream>
#include <string_view>
#include <vector>

#include "auditlog/binxml.h"
#include "auditlog/xml.h"

namespace testing_support {

// Appends to `out`. A carriage return is escaped everywhere, because an XML parser would turn it
// into a newline; newline and tab only in attributes, where a parser would make them spaces.
void escape(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      default:
        out += c;
    }
  }
}

std::string element_xml(const evtx_writer::Element& e) {
  std::string out = "<" + e.name;
  for (const auto& a : e.attributes) {
    out += " " + a.name + "=\"";
    escape(out, a.value, true);
    out += "\"";
  }
  out += ">";
  escape(out, e.text, false);
  for (const auto& child : e.children) {
    // A child's tail is the text after its end tag, so the parent writes it; the root's own tail
    // is left out.
    out += element_xml(child);
    escape(out, child.tail, false);
  }
  return out + "</" + e.name + ">";
}

namespace {

class Writer final : public xml::Handler {
 public:
  void start_element(const char* name, const char** attributes) override {
    close_start();
    std::string_view n(name), uri;
    if (auto cut = n.find(xml::NAMESPACE_SEPARATOR); cut != std::string_view::npos) {
      uri = n.substr(0, cut);
      n.remove_prefix(cut + 1);
    }
    out += '<';
    out += n;
    // The namespace is declared only where it differs from the parent's, and on the root even when
    // empty.
    if (uris_.empty() || uris_.back() != uri) {
      out += " xmlns=\"";
      escape(out, uri, true);
      out += '"';
    }
    for (const char** a = attributes; *a != nullptr; a += 2) {
      out += ' ';
      out += a[0];
      out += "=\"";
      escape(out, a[1], true);
      out += '"';
    }
    // The '>' is held back until text or a child follows, so that end_element can still write
    // "/>".
    open_ = true;
    uris_.emplace_back(uri);
    names_.emplace_back(n);
  }
  void end_element() override {
    if (open_) {
      out += "/>";
      open_ = false;
    } else {
      out += "</" + names_.back() + ">";
    }
    uris_.pop_back();
    names_.pop_back();
  }
  void text(const char* data, std::size_t length) override {
    close_start();
    escape(out, std::string_view(data, length), false);
  }

  std::string out;

 private:
  void close_start() {
    if (open_) out += '>';
    open_ = false;
  }
  bool open_ = false;
  std::vector<std::string> uris_, names_;
};

std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // Little-endian: bytes 00 02 00 00 give 512. The unsigned cast keeps bytes from 0x80 up from
  // sign-extending.
  for (std::size_t i = 0; i < 4; ++i)
    v |= std::uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

}  // namespace

std::vector<std::uint64_t> record_offsets(const fs::path& path, std::size_t index) {
  std::string file = read_file(path);
  std::size_t chunk = evtx::FILE_HEADER_SIZE + index * evtx::CHUNK_SIZE;
  std::uint32_t free = get32(file, chunk + 48);
  std::vector<std::uint64_t> out;
  // Offsets here count from the chunk's start, as `free` does; each record's size, 4 bytes in,
  // leads to the next. The results count from the file's start.
  for (std::size_t at = evtx::CHUNK_HEADER_SIZE; at < free; at += get32(file, chunk + at + 4)) {
    out.push_back(chunk + at);
  }
  return out;
}

void reseal_chunk(const fs::path& path, std::size_t index) {
  std::string file = read_file(path);
  std::size_t at = evtx::FILE_HEADER_SIZE + index * evtx::CHUNK_SIZE;
  auto* c = reinterpret_cast<const unsigned char*>(file.data() + at);
  std::uint32_t free = get32(file, at + 48);
  // The records' checksum goes first, since it lies within the 120 header bytes summed next.
  put32(file, at + 52, std::uint32_t(::crc32(0, c + 512, free - 512)));
  std::uint32_t crc = std::uint32_t(::crc32(0, c, 120));
  // Continues the same CRC over bytes 128 to 511, skipping 120 to 127, where the result itself is
  // stored.
  put32(file, at + 124, std::uint32_t(::crc32(crc, c + 128, 384)));
  write_file(path, file);
}

std::string record_xml(const evtx::Record& record) {
  binxml::Decoder decoder;
  Writer writer;
  decoder.decode(record.chunk, record.begin, record.end, writer);
  return writer.out;
}

}  // namespace testing_support
