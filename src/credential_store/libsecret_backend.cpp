/*
 * Implements CredentialBackend over libsecret's synchronous password API, storing and finding
 * every item by the kSchema attributes, with "service" fixed per backend and "target" naming the
 * entry. open only checks that the Secret Service can be reached. read copies the stored binary
 * value into a SecretString, write stores a blob into the default collection, and remove clears
 * matching items. failure turns each GError into a BackendError text and frees it.
 */
#include "credential_store/libsecret_backend.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace pellorin::credential_store {
namespace {

// The attribute names are part of the stored items: changing them orphans every stored key.
const SecretSchema kSchema = {
    "dev.pellorin.router.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr const char* kContentType = "text/plain";

// Deleters that let unique_ptr release the GError and SecretValue on every return path.
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Takes ownership of raw, which may be null, and appends its message to what only when there is
// one.
std::unexpected<BackendError> failure(GError* raw, const char* what) {
  ErrorPtr error(raw);
  std::string detail = what;
  if (error && error->message) detail += std::string(": ") + error->message;
  return std::unexpected(BackendError{std::move(detail)});
}

}  // namespace

LibsecretBackend::LibsecretBackend(std::string service) : service_(std::move(service)) {}

std::expected<void, BackendError> LibsecretBackend::open() {
  GError* error = nullptr;
  // Only reaching the service matters, so the returned proxy is released at once.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return failure(error, "cannot reach the Secret Service");
  g_object_unref(service);
  return {};
}

std::expected<std::optional<platform::SecretString>, BackendError> LibsecretBackend::read(
    std::string_view target_name) {
  std::string target(target_name);
  GError* error = nullptr;
  // Items are matched by service and target alone; the user attribute is stored but not used to
  // find them.
  ValuePtr value(secret_password_lookup_binary_sync(
      &kSchema, nullptr, &error, "service", service_.c_str(), "target", target.c_str(), nullptr));
  // The error is checked before the value, because a lookup with no match returns null without an
  // error, which means the entry is absent.
  if (error != nullptr) return failure(error, "lookup failed");
  if (!value) return std::optional<platform::SecretString>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // libsecret keeps the value in memory it wipes on release; only our copy needs care.
  return std::optional<platform::SecretString>(
      platform::SecretString(std::string_view(bytes, length)));
}

std::expected<void, BackendError> LibsecretBackend::write(const PlatformCredential& credential) {
  // The blob is passed with its byte length, so it needs no terminating NUL; the SecretValue is
  // released when value leaves scope.
  ValuePtr value(secret_value_new(credential.blob.data(),
                                  static_cast<gssize>(credential.blob.size()), kContentType));
  // The label is what the keyring shows to users; it carries the user name, not the secret.
  std::string label = "Pellorin upstream key " + credential.user_name;
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error, "service",
      service_.c_str(), "target", credential.target_name.c_str(), "user",
      credential.user_name.c_str(), nullptr);
  if (!stored) return failure(error, "store failed");
  return {};
}

std::expected<void, BackendError> LibsecretBackend::remove(std::string_view target_name) {
  std::string target(target_name);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(&kSchema, nullptr, &error, "service", service_.c_str(), "target",
                             target.c_str(), nullptr);
  // Only a set error counts as failure, so removing an absent item succeeds.
  if (error != nullptr) return failure(error, "clear failed");
  return {};
}

}  // namespace pellorin::credential_store
