/*
 * Makes Ed25519 key pairs, signs the newest link of each SVM's chain and checks such signatures. A
 * key file holds 32 bytes as hex; the private one holds the seed, from which SigningKey derives
 * the secret key that it keeps until its destructor wipes it. sign_heads reads the unsigned heads,
 * passes each through checkpoint_message and SigningKey::sign, stores the results and commits once
 * at the end. Whoever verifies has to rebuild exactly the same message bytes for signature_holds
 * to accept them.
 */
#include "verify/sign.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/log.h"

namespace verify {

namespace {

// DISTINCT ON with seq descending keeps the highest seq of each SVM. If a chain was signed at 3
// and has grown to 5, only 5 is returned and 4 stays without a signature of its own.
const std::string UNSIGNED_HEADS =
    "SELECT c.auditlog_svm, c.seq, c.hash FROM (SELECT DISTINCT ON (auditlog_svm) auditlog_svm,"
    " seq, hash FROM audit_chain ORDER BY auditlog_svm, seq DESC) c"
    " WHERE NOT EXISTS (SELECT 1 FROM audit_chain_signatures s"
    "  WHERE s.auditlog_svm = c.auditlog_svm AND s.seq = c.seq)";
// A signature that is already stored stays as it is, and the insert passes without an error.
const std::string SAVE_SIGNATURE =
    "INSERT INTO audit_chain_signatures (auditlog_svm, seq, hash, signature)"
    " VALUES ($1, $2, $3::bytea, $4::bytea) ON CONFLICT DO NOTHING";

// May be called repeatedly: sodium_init gives 1 when the library is already set up, and only a
// negative result is a failure.
void init() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// sodium_bin2hex also writes a terminating zero, which lands on the string's own terminator; hence
// size() + 1. Two bytes need 4 digits and 5 bytes of room.
std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out(n * 2, '0');
  sodium_bin2hex(out.data(), out.size() + 1, bytes, n);
  return out;
}

// The 32 bytes of a key file: 64 hex digits, then at most a line end.
std::array<unsigned char, 32> read_key(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) {
    throw std::runtime_error(fmt::format("{}: cannot be read", logging::escaped(file)));
  }
  std::array<unsigned char, 32> key{};
  std::size_t n = 0;
  // getline drops only the newline, so a line ending in CR LF has 65 characters here and is
  // refused.
  if (text.size() != 64 ||
      sodium_hex2bin(key.data(), key.size(), text.data(), text.size(), nullptr, &n, nullptr) != 0 ||
      n != key.size()) {
    throw std::runtime_error(
        fmt::format("{}: not a key (64 hex digits on one line)", logging::escaped(file)));
  }
  return key;
}

bool write_new(const std::string& file, const std::string& text, mode_t mode, std::string& error) {
  // O_EXCL makes the call fail if the file exists, so an existing key is not overwritten. The mode
  // applies from creation on, which leaves no moment with wider permissions.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    error = fmt::format("{}: {}", logging::escaped(file), std::strerror(errno));
    return false;
  }
  // A short write counts as a failure; it is not continued.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() stands first in the condition so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) error = fmt::format("{}: cannot be written", logging::escaped(file));
  return ok;
}

}  // namespace

bool make_keys(const std::string& private_file, const std::string& public_file,
               std::string& error) {
  init();
  std::array<unsigned char, 32> seed{};
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  randombytes_buf(seed.data(), seed.size());
  // The 64-byte secret key is not what gets stored: the seed is enough to derive both keys again.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // The public file is attempted only once the private one is written, so `error` describes the
  // one step that failed.
  bool ok = write_new(private_file, hex(seed.data(), seed.size()) + "\n", 0600, error) &&
            write_new(public_file, hex(pk.data(), pk.size()) + "\n", 0644, error);
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(sk.data(), sk.size());
  return ok;
}

SigningKey::SigningKey(const std::string& private_file) {
  init();
  std::array<unsigned char, 32> seed = read_key(private_file);
  std::array<unsigned char, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), secret_.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

// Returns the raw signature bytes, not hex. The length output is null because a detached signature
// has a fixed size.
std::string SigningKey::sign(std::string_view message) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return signature;
}

PublicKey read_public_key(const std::string& public_file) {
  init();
  return read_key(public_file);
}

// The layout is part of what is signed, so changing any byte of it invalidates the signatures
// already stored. Zero bytes close the fixed text and the SVM name, and seq takes eight bytes,
// big-endian: 258 becomes six zero bytes, then 01 02.
std::string checkpoint_message(std::string_view svm, std::int64_t seq, std::string_view hash) {
  std::string message = "svm-audit-collector trail checkpoint";
  message += '\0';
  message += svm;
  message += '\0';
  for (int shift = 56; shift >= 0; shift -= 8) {
    message += static_cast<char>((static_cast<std::uint64_t>(seq) >> shift) & 0xff);
  }
  message += hash;
  return message;
}

bool signature_holds(const PublicKey& key, std::string_view message, std::string_view signature) {
  // The size is tested first because the verify call takes no signature length and reads
  // crypto_sign_BYTES bytes regardless.
  return signature.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

std::size_t sign_heads(store::PgConnection& conn, const SigningKey& key) {
  store::PgResult heads = conn.exec(UNSIGNED_HEADS, {}, store::ResultFormat::binary);
  std::size_t signed_now = 0;
  for (int i = 0; i < PQntuples(heads.get()); ++i) {
    auto bytes = [&](int c) {
      // The length comes from the result, as a binary seq or hash may contain zero bytes that
      // would end a C string.
      return std::string(PQgetvalue(heads.get(), i, c), PQgetlength(heads.get(), i, c));
    };
    std::string svm = bytes(0);
    std::string seq_bytes = bytes(1);
    std::int64_t seq = 0;
    // Folds in as many bytes as the column sends, so it does not depend on the width of seq.
    for (unsigned char b : seq_bytes) seq = (seq << 8) | b;
    std::string hash = bytes(2);
    std::string signature = key.sign(checkpoint_message(svm, seq, hash));
    std::string seq_text = std::to_string(seq);
    // Parameters go out as C strings, so raw bytes are written in bytea's hex form: 0a ff becomes
    // \x0aff.
    std::string hash_hex =
        "\\x" + hex(reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
    std::string signature_hex =
        "\\x" + hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    conn.exec(SAVE_SIGNATURE,
              {svm.c_str(), seq_text.c_str(), hash_hex.c_str(), signature_hex.c_str()});
    ++signed_now;
  }
  // One commit covers the whole loop; an exception on the way skips it.
  conn.commit();
  return signed_now;
}

// Returns 2 for wrong usage, 1 when the keys could not be made and 0 on success. argv[0] counts,
// so 3 means two file names.
int keys_main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(
        "Usage: svm-audit-collector trail-keys PRIVATE_FILE PUBLIC_FILE\n"
        "Makes an Ed25519 key pair for signing the trail's checkpoints: the private key\n"
        "(mode 0600) for the service's \"trail_signing\", the public key for verify\n"
        "--public-key. Neither file may exist.\n",
        stderr);
    return 2;
  }
  std::string error;
  if (!make_keys(argv[1], argv[2], error)) {
    std::fprintf(stderr, "svm-audit-collector trail-keys: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace verify
