/*
 * Wraps OpenSSL's EVP and RAND calls for SHA-256 (one-shot and incremental), AES-256-GCM with the
 * tag stored after the ciphertext, random bytes, version-4 UUIDs and secret holders that wipe
 * their memory. The digest and cipher algorithms are fetched once and shared, while each seal or
 * open builds and frees its own context. Digest failures are thrown as std::bad_alloc, whereas
 * cipher and random failures come back as CryptoError, with kSetup marking a context that could
 * not be made or initialised. The nonce-prefix helpers lay out nonce, ciphertext and tag in one
 * string.
 */
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace pellorin::platform {
namespace {

// Fetched once: an implicit fetch on every initialisation costs a locked provider lookup.
const EVP_MD* sha256_algorithm() {
  // A function-local static, so the fetch runs once even under concurrent first calls; when the
  // explicit fetch fails, the built-in getter is used, and the result is kept for the life of the
  // process.
  static const EVP_MD* const algorithm = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return algorithm;
}

const EVP_CIPHER* aes256gcm_algorithm() {
  // The same once-only fetch with a built-in fallback, for the cipher.
  static const EVP_CIPHER* const algorithm = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
  }();
  return algorithm;
}

// Lets CipherContextPtr free the context on every early return of seal and open.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::unexpected<CryptoError> failure(const char* message) {
  return std::unexpected(CryptoError{message});
}

// Separates failures to get a context ready from failures of the cipher work itself.
std::unexpected<CryptoError> setup_failure(const char* message) {
  return std::unexpected(CryptoError{message, CryptoErrorKind::kSetup});
}

// EVP lengths are ints; the tag's 16 bytes must fit on top of the ciphertext too.
constexpr std::size_t kMaxCipherInput = INT_MAX - kGcmTagSize;

// RAND_bytes takes an int count, so a larger request is refused rather than truncated; a count of
// 0 succeeds without calling it.
bool fill_random(unsigned char* out, std::size_t n) {
  if (n > INT_MAX) {
    return false;
  }
  return n == 0 || RAND_bytes(out, static_cast<int>(n)) == 1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// ---- SHA-256 ---------------------------------------------------------------------------------

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Any EVP failure, or a digest length other than the array's size, is thrown as std::bad_alloc
  // instead of being returned.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_algorithm(), nullptr) !=
          1 ||
      length != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

bool is_sha256_hex(std::string_view text) {
  // Accepts only lowercase hex of exactly twice kSha256Size characters, the form sha256_hex
  // produces; uppercase is refused.
  return text.size() == 2 * kSha256Size && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The context is made here, so a failure to allocate it throws at construction rather than at the
// first update.
Sha256::Sha256() { ensure_started(); }

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    // Frees this object's own context before taking the other's; EVP_MD_CTX_free accepts null,
    // which a moved-from object holds.
    EVP_MD_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

// A moved-from or finished object starts a fresh computation when next used.
void Sha256::ensure_started() {
  if (context_ != nullptr) {
    return;
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) {
    throw std::bad_alloc();
  }
  // On a failed init the new context is freed and context_ stays null, so the object can try again
  // on the next call.
  if (EVP_DigestInit_ex2(context, sha256_algorithm(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    throw std::bad_alloc();
  }
  context_ = context;
}

Sha256& Sha256::update(std::string_view bytes) {
  ensure_started();
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
    throw std::bad_alloc();
  }
  return *this;
}

// Views the same bytes as chars, with no copy.
Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  return update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
  ensure_started();
  Sha256Digest digest{};
  unsigned int length = 0;
  // The context is freed whether Final succeeded or not, so the next update starts a new hash
  // instead of reusing a finished one.
  const int done = EVP_DigestFinal_ex(context_, digest.data(), &length);
  EVP_MD_CTX_free(std::exchange(context_, nullptr));
  if (done != 1 || length != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}

// High nibble first: the byte 0x3a becomes "3a", so the output is always twice the input length.
std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0f]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const std::uint8_t>(bytes_of(bytes), bytes.size()));
}

// ---- AES-256-GCM -----------------------------------------------------------------------------

std::expected<Aes256Key, CryptoError> Aes256Key::from_bytes(std::string_view bytes) {
  // Any length other than kAes256KeySize is refused; a 31-byte input fails here before anything is
  // copied.
  if (bytes.size() != kAes256KeySize) {
    return failure("AES-256 key must be 32 bytes");
  }
  Bytes raw;
  std::memcpy(raw.data(), bytes.data(), raw.size());
  Aes256Key key(raw);
  // The stack copy is wiped once the key is built, so it does not linger after this returns.
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

std::expected<Aes256Key, CryptoError> Aes256Key::generate() {
  Bytes raw;
  if (!fill_random(raw.data(), raw.size())) {
    return failure("Random generator failed");
  }
  Aes256Key key(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

void wipe_bytes(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

Aes256Key::~Aes256Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::expected<std::string, CryptoError> aes256gcm_seal(const Aes256Key& key, const GcmNonce& nonce,
                                                       std::string_view plaintext,
                                                       std::string_view aad) {
  // Size checks come before any context is made, so oversized input fails without touching
  // OpenSSL.
  if (plaintext.size() > kMaxCipherInput || aad.size() > INT_MAX) {
    return failure("AES-256-GCM input too large");
  }
  CipherContextPtr context(EVP_CIPHER_CTX_new());
  if (!context) {
    return setup_failure("AES-256-GCM context allocation failed");
  }
  if (EVP_EncryptInit_ex2(context.get(), aes256gcm_algorithm(), key.bytes().data(), nonce.data(),
                          nullptr) != 1) {
    return setup_failure("AES-256-GCM initialisation failed");
  }
  int length = 0;
  // A null output buffer makes GCM take these bytes as authenticated-only data; empty AAD skips
  // the call.
  if (!aad.empty() && EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(aad),
                                        static_cast<int>(aad.size())) != 1) {
    return failure("AES-256-GCM encryption failed");
  }
  // GCM does not pad, so the ciphertext is as long as the plaintext and the tag follows it
  // directly in the same buffer.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(context.get(), cursor, &length, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return failure("AES-256-GCM encryption failed");
  }
  int final_length = 0;
  // The sum check confirms the ciphertext fills exactly plaintext.size() bytes before the tag is
  // written at that offset.
  if (EVP_EncryptFinal_ex(context.get(), cursor + length, &final_length) != 1 ||
      static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length) !=
          plaintext.size()) {
    return failure("AES-256-GCM encryption failed");
  }
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kGcmTagSize,
                          cursor + plaintext.size()) != 1) {
    return failure("AES-256-GCM encryption failed");
  }
  return out;
}

std::expected<std::string, CryptoError> aes256gcm_open(const Aes256Key& key, const GcmNonce& nonce,
                                                       std::string_view ciphertext_and_tag,
                                                       std::string_view aad) {
  // Exactly the tag's size is accepted and means an empty plaintext.
  if (ciphertext_and_tag.size() < kGcmTagSize) {
    return failure("AES-256-GCM input shorter than its tag");
  }
  if (ciphertext_and_tag.size() > INT_MAX || aad.size() > INT_MAX) {
    return failure("AES-256-GCM input too large");
  }
  // The last kGcmTagSize bytes are the tag: with a 16-byte tag, 20 bytes of input split into 4 of
  // ciphertext and 16 of tag.
  const std::string_view ciphertext =
      ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kGcmTagSize);
  std::array<unsigned char, kGcmTagSize> tag;
  std::memcpy(tag.data(), ciphertext_and_tag.data() + ciphertext.size(), tag.size());

  CipherContextPtr context(EVP_CIPHER_CTX_new());
  if (!context) {
    return setup_failure("AES-256-GCM context allocation failed");
  }
  // The expected tag is set before any data goes in, so Final can check it.
  if (EVP_DecryptInit_ex2(context.get(), aes256gcm_algorithm(), key.bytes().data(), nonce.data(),
                          nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    return setup_failure("AES-256-GCM initialisation failed");
  }
  int length = 0;
  if (!aad.empty() && EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(aad),
                                        static_cast<int>(aad.size())) != 1) {
    return failure("AES-256-GCM decryption failed");
  }

  // GCM decrypts before it can verify: the bytes in scratch are unauthenticated until Final
  // accepts the tag, and must not outlive a refusal.
  std::string scratch(ciphertext.size(), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(scratch.data());
  int final_length = 0;
  // Short-circuited: a failed update, a refused tag or a length mismatch all end as the same
  // authentication failure.
  const bool authentic =
      EVP_DecryptUpdate(context.get(), cursor, &length, bytes_of(ciphertext),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_DecryptFinal_ex(context.get(), cursor + length, &final_length) == 1 &&
      static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length) ==
          ciphertext.size();
  if (!authentic) {
    OPENSSL_cleanse(scratch.data(), scratch.size());
    return failure("AES-256-GCM authentication failed");
  }
  return scratch;
}

std::expected<std::string, CryptoError> seal_with_random_nonce(const Aes256Key& key,
                                                               std::string_view plaintext,
                                                               std::string_view aad) {
  // A fresh random nonce on every call; the output is the nonce, then the ciphertext, then the
  // tag.
  GcmNonce nonce;
  if (!fill_random(nonce.data(), nonce.size())) {
    return failure("Random generator failed");
  }
  auto sealed = aes256gcm_seal(key, nonce, plaintext, aad);
  if (!sealed) {
    // Errors from sealing pass through unchanged.
    return std::unexpected(sealed.error());
  }
  std::string out(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out += *sealed;
  return out;
}

std::expected<std::string, CryptoError> open_with_nonce_prefix(const Aes256Key& key,
                                                               std::string_view sealed,
                                                               std::string_view aad) {
  // The shortest accepted input is a nonce plus a tag, which opens to an empty plaintext.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) {
    return failure("AES-256-GCM input shorter than its nonce and tag");
  }
  GcmNonce nonce;
  std::memcpy(nonce.data(), sealed.data(), nonce.size());
  // Everything after the nonce goes to aes256gcm_open, which splits off the trailing tag.
  return aes256gcm_open(key, nonce, sealed.substr(kGcmNonceSize), aad);
}

// ---- Randomness and identifiers --------------------------------------------------------------

std::expected<std::string, CryptoError> random_bytes(std::size_t n) {
  // Checked before the string is allocated, so a huge request fails without reserving memory.
  if (n > INT_MAX) {
    return failure("Too many random bytes requested");
  }
  std::string out(n, '\0');
  if (!fill_random(reinterpret_cast<unsigned char*>(out.data()), n)) {
    return failure("Random generator failed");
  }
  return out;
}

std::expected<std::string, CryptoError> uuid_v4() {
  std::array<unsigned char, 16> bytes;
  if (!fill_random(bytes.data(), bytes.size())) {
    return failure("Random generator failed");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 10
  // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 hex digits, 36
  // characters in all, matching the reserve.
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// Checks shape only: hyphens at 8, 13, 18 and 23 and hex of either case elsewhere; version and
// variant bits are not checked.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? text[i] != '-' : !is_hex_digit(text[i])) {
      return false;
    }
  }
  return true;
}

// ---- Secrets ---------------------------------------------------------------------------------

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The common prefix is always compared in full, so a length mismatch costs the same as a
  // content mismatch of that length.
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  // CRYPTO_memcmp takes the same time wherever the bytes differ; with no common bytes the call is
  // skipped.
  const int differ = common == 0 ? 0 : CRYPTO_memcmp(a.data(), b.data(), common);
  // Bitwise & keeps both tests without a branch on length: "abc" against "abcd" compares 3 equal
  // bytes and fails only on size.
  return (a.size() == b.size()) & (differ == 0);
}

// Empty text allocates nothing and leaves data_ null; otherwise the bytes are copied with a
// trailing NUL after them.
SecretString::SecretString(std::string_view text) : size_(text.size()) {
  if (size_ == 0) {
    return;
  }
  data_.reset(new char[size_ + 1]);
  std::memcpy(data_.get(), text.data(), size_);
  data_[size_] = '\0';
}

// Delegates the copy first, then cleanses and clears the caller's string, so the secret is held
// only in this object's buffer.
SecretString::SecretString(std::string&& text) : SecretString(std::string_view(text)) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    // Wipes and drops this object's own secret before taking the other's; the moved-from side is
    // left empty with size 0.
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretString::~SecretString() { wipe(); }

void SecretString::wipe() noexcept {
  if (data_) {
    // Cleanses the size_ secret bytes; the trailing NUL is already zero.
    OPENSSL_cleanse(data_.get(), size_);
  }
  data_.reset();
  size_ = 0;
}

}  // namespace pellorin::platform
