// Rows as values in column order, and their event keys.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <stdexcept>

#include "store/detail.h"

namespace store::detail {

namespace {

// Characters in UTF-8 text, as the server's length() counts them.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

RowValues values_of(const events::EventRow& row, bool others_allowed) {
  RowValues values{};
  for (const auto& field : row) {
    auto index = field.column == events::EVENT_DATA ? std::optional(EVENT_DATA_SLOT)
                                                    : events::column_index(field.column);
    if (!index) {
      if (others_allowed) continue;  // not part of the key
      // The field maps fill no other column.
      throw std::logic_error(fmt::format("no column {}", field.column));
    }
    values[*index] = &field.value;
  }
  return values;
}

std::string event_key(const RowValues& values) {
  thread_local std::string input;  // keeps its capacity from one row to the next
  input.clear();
  auto text_of = [&](std::size_t i) {
    return values[i] != nullptr ? std::get_if<std::string>(values[i]) : nullptr;
  };
  auto append = [&](const std::string* text) {
    if (text == nullptr) {
      input += '~';
    } else {
      char length[24];
      auto end = std::to_chars(length, length + sizeof length, utf8_length(*text)).ptr;
      input.append(length, end);
      input += ':';
      input += *text;
    }
  };
  for (std::size_t i = 0; i < events::COLUMNS.size(); ++i) {
    if (i != events::TIME_CREATED) append(text_of(i));
  }
  // Only rows that carry event_data: the keys of rows without it stay what they were.
  const std::string* event_id = text_of(0);
  if (values[EVENT_DATA_SLOT] != nullptr &&
      !(event_id != nullptr && events::is_mapped_event_id(*event_id))) {
    append(text_of(EVENT_DATA_SLOT));
  }
  // The algorithm is looked up once: OpenSSL 3 would look it up at every call otherwise.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!sha256 || !context || EVP_DigestInit_ex(context.get(), sha256.get(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string event_key(const events::EventRow& row) { return event_key(values_of(row, true)); }

// bytea in the text form that the server reads and writes.
std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

std::string from_hex(std::string_view text) {
  if (text.substr(0, 2) != "\\x" || text.size() % 2 != 0) {
    throw std::runtime_error("unexpected bytea text from the server");
  }
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  out.reserve(text.size() / 2 - 1);
  for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  }
  return out;
}

std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char ch : name) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  return quoted + '"';
}

}  // namespace store::detail
