// Digests, authenticated encryption, randomness and secret handling over OpenSSL 3.
//
// Byte buffers are std::string / std::string_view (binary-safe); fixed-size values (digests,
// keys, nonces) have types of their own so a wrong length cannot be passed by accident.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pellorin::platform {

// Overwrites `size` bytes at `data` in a way the compiler may not drop, so a secret's bytes do
// not outlive their use.
void wipe_bytes(void* data, std::size_t size) noexcept;

// Callers that report failures in their own words need to tell a cipher that could not be set up
// (no context, the key refused) from one that ran and failed.
enum class CryptoErrorKind { kOperation, kSetup };

struct CryptoError {
  std::string message;
  CryptoErrorKind kind = CryptoErrorKind::kOperation;
};

// ---- SHA-256 ---------------------------------------------------------------------------------
//
// OpenSSL fails a SHA-256 computation only when it cannot allocate memory, so the digest
// functions return their value directly and report that case as std::bad_alloc.

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
// True for text of the form sha256_hex writes: exactly 64 characters, each 0-9 or a-f. State
// files key their entries by such digests and refuse any other spelling, upper case included.
bool is_sha256_hex(std::string_view text);

// Incremental SHA-256 for digests over several pieces (length-prefixed fields, say).
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  Sha256& update(std::string_view bytes);
  Sha256& update(std::span<const std::uint8_t> bytes);
  // The digest of everything given since construction or the last finish(); the object then
  // starts over with no input.
  Sha256Digest finish();

 private:
  void ensure_started();
  EVP_MD_CTX* context_ = nullptr;
};

// Lower-case hexadecimal, two characters per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// ---- AES-256-GCM -----------------------------------------------------------------------------

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

using GcmNonce = std::array<std::uint8_t, kGcmNonceSize>;

// A 256-bit key. Every copy wipes its bytes when destroyed or overwritten.
class Aes256Key {
 public:
  using Bytes = std::array<std::uint8_t, kAes256KeySize>;

  explicit Aes256Key(const Bytes& bytes) : bytes_(bytes) {}
  // Refuses any length other than 32 bytes.
  static std::expected<Aes256Key, CryptoError> from_bytes(std::string_view bytes);
  // A fresh key from the system's random generator.
  static std::expected<Aes256Key, CryptoError> generate();

  // Assignment overwrites the bytes in place, so only destruction needs to wipe.
  Aes256Key(const Aes256Key& other) = default;
  Aes256Key& operator=(const Aes256Key& other) = default;
  ~Aes256Key();

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Returns ciphertext followed by the 16-byte tag. Never reuse a nonce with the same key.
std::expected<std::string, CryptoError> aes256gcm_seal(const Aes256Key& key, const GcmNonce& nonce,
                                                       std::string_view plaintext,
                                                       std::string_view aad);

// Takes ciphertext followed by the tag. Nothing of the plaintext leaves this function unless
// the tag matches: decryption goes to a scratch buffer that is wiped on failure.
std::expected<std::string, CryptoError> aes256gcm_open(const Aes256Key& key, const GcmNonce& nonce,
                                                       std::string_view ciphertext_and_tag,
                                                       std::string_view aad);

// Seals with a fresh random nonce; returns nonce (12) | ciphertext | tag (16).
std::expected<std::string, CryptoError> seal_with_random_nonce(const Aes256Key& key,
                                                               std::string_view plaintext,
                                                               std::string_view aad);

// Opens what seal_with_random_nonce produced.
std::expected<std::string, CryptoError> open_with_nonce_prefix(const Aes256Key& key,
                                                               std::string_view sealed,
                                                               std::string_view aad);

// ---- Randomness and identifiers --------------------------------------------------------------

// n bytes from OpenSSL's CSPRNG.
std::expected<std::string, CryptoError> random_bytes(std::size_t n);

// A random (version 4, RFC 9562 variant) UUID in lower-case canonical text, 8-4-4-4-12.
std::expected<std::string, CryptoError> uuid_v4();

// The canonical UUID text form: exactly 36 bytes, "-" at positions 8, 13, 18 and 23, hexadecimal
// digits elsewhere in either letter case (mixed case included). Version and variant digits are
// not examined: any UUID written canonically passes.
bool is_uuid(std::string_view text);

// ---- Secrets ---------------------------------------------------------------------------------

// Equal lengths and equal bytes. The time taken depends only on the two lengths, never on where
// the contents differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Owns a secret text. Move-only (clone() makes an explicit copy); the buffer is wiped when the
// object is destroyed or assigned over. There is deliberately no stream operator and no implicit
// conversion: reaching the bytes takes a visible view() call.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  explicit SecretString(const char* text) : SecretString(std::string_view(text)) {}
  // Takes the text and wipes the caller's buffer, so no copy of the secret stays behind in it.
  explicit SecretString(std::string&& text);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  SecretString clone() const { return SecretString(view()); }
  std::string_view view() const { return {data_.get(), size_}; }
  // NUL-terminated, for C interfaces that take their own copy (libcurl's options and lists).
  const char* c_str() const { return data_ ? data_.get() : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void wipe() noexcept;

  // A plain heap buffer rather than std::string: moving a short std::string copies its bytes and
  // leaves them in the source's inline storage, where no destructor wipes them.
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace pellorin::platform
