// A credential store held in memory, for tests: it keeps the platform's size limits, so the
// store's handling of a refused write is exercised, and it can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "credential_store/backend.hpp"

namespace pellorin::credential_store {

inline constexpr std::size_t kMaxBlobBytes = 2560;
inline constexpr std::size_t kMaxUserNameChars = 513;
inline constexpr std::size_t kMaxTargetNameChars = 32767;

class MemoryBackend final : public CredentialBackend {
 public:
  std::expected<void, BackendError> open() override;
  std::expected<std::optional<platform::SecretString>, BackendError> read(
      std::string_view target_name) override;
  std::expected<void, BackendError> write(const PlatformCredential& credential) override;
  std::expected<void, BackendError> remove(std::string_view target_name) override;

  // Places a blob as another program (or an older version) might have left it.
  void plant(const std::string& target_name, std::string_view blob);
  // The stored blob and user name, for checks; nullopt when absent.
  std::optional<std::string> blob(const std::string& target_name) const;
  std::optional<std::string> user_name(const std::string& target_name) const;
  std::size_t size() const;

  void fail_open(bool fail);
  void fail_reads(bool fail);
  void fail_writes(bool fail);
  void fail_removes(bool fail);

 private:
  struct Stored {
    std::string user_name;
    platform::SecretString blob;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Stored, std::less<>> credentials_;
  bool fail_open_ = false;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
  bool fail_removes_ = false;
};

}  // namespace pellorin::credential_store
