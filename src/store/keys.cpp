// Rows as values in column order, and their event keys.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <stdexcept>

#include "store/detail.h"

namespace {

// Characters in UTF-8 text, as the server's length() counts them.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

namespace store {

void event_key_digest(const KeyTexts& texts, unsigned char (&digest)[KEY_SIZE]) {
  thread_local std::string input;  // keeps its capacity from one row to the next
  input.clear();
  auto append = [&](const std::optional<std::string_view>& text) {
    if (!text) {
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
    if (i != events::TIME_CREATED) append(texts.columns[i]);
  }
  const std::optional<std::string_view>& event_id = texts.columns[0];
  if (texts.has_event_data && !(event_id && events::is_mapped_event_id(*event_id))) {
    append(texts.event_data);
  }
  // The algorithm is looked up once: OpenSSL 3 would look it up at every call otherwise.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int size = 0;
  if (!sha256 || !context || EVP_DigestInit_ex(context.get(), sha256.get(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &size) != 1 || size != KEY_SIZE) {
    throw std::runtime_error("SHA-256 failed");
  }
}

}  // namespace store

namespace store::detail {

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
  KeyTexts texts;
  auto text_of = [&](std::size_t i) -> std::optional<std::string_view> {
    const std::string* text = values[i] != nullptr ? std::get_if<std::string>(values[i]) : nullptr;
    return text != nullptr ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  for (std::size_t i = 0; i < events::COLUMNS.size(); ++i) texts.columns[i] = text_of(i);
  // Only rows that carry event_data: the keys of rows without it stay what they were.
  texts.has_event_data = values[EVENT_DATA_SLOT] != nullptr;
  texts.event_data = text_of(EVENT_DATA_SLOT);
  unsigned char digest[KEY_SIZE];
  event_key_digest(texts, digest);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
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
