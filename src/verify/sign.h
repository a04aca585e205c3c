// Signed checkpoints of the trail: the service signs each SVM's newest link with an Ed25519
// key (libsodium), and verify checks the signatures with the public key, so that rewriting the
// rows and recomputing every hash still shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/pg.h"

namespace verify {

using PublicKey = std::array<unsigned char, 32>;

// A private key file holds the key's 32-byte seed, a public key file the 32-byte public key,
// each as 64 hex digits on one line. make_keys writes a new pair (the private file with mode
// 0600) and refuses to overwrite a file; false with `error` set when it cannot.
bool make_keys(const std::string& private_file, const std::string& public_file, std::string& error);

// The keys read from their files. Throws std::runtime_error naming the file.
class SigningKey {
 public:
  explicit SigningKey(const std::string& private_file);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  std::string sign(std::string_view message) const;

 private:
  std::array<unsigned char, 64> secret_{};
};
PublicKey read_public_key(const std::string& public_file);

// What is signed for the link `seq` of `svm` whose hash is `hash`.
std::string checkpoint_message(std::string_view svm, std::int64_t seq, std::string_view hash);
bool signature_holds(const PublicKey& key, std::string_view message, std::string_view signature);

// Signs the newest link of every SVM whose newest link has no signature yet, in
// audit_chain_signatures, and commits. Returns how many were signed. Throws DbError.
std::size_t sign_heads(store::PgConnection& conn, const SigningKey& key);

// `svm-audit-collector trail-keys PRIVATE PUBLIC`: exit 0 when written, 1 when not, 2 for bad
// arguments.
int keys_main(int argc, char** argv);

}  // namespace verify
