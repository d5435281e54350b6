/*
 * Builds the HTTP request that a provider receives for one attempt of a client request.
 * prepare_upstream_body runs once per dispatch: it turns the client JSON into a shared compact
 * string, adapted for the first candidate when the operation is chat. upstream_request_url then
 * picks a base URL by provider kind and appends a path chosen by operation and protocol.
 * build_upstream_request checks the stored credential's binding and assembles the method, profile
 * headers, client pass-through headers and authentication, in that order. The order matters
 * because authentication adds a default anthropic-version only if no earlier step set one.
 * stamp_reply_headers later marks the provider's reply and records the time taken to receive its
 * headers.
 */
#include "scheduler/upstream_request.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "chat_dialect.hpp"
#include "config/provider_kind.hpp"
#include "credential_store/bindings.hpp"
#include "provider_protocols/upstream_body.hpp"
#include "scheduler/dispatch_request.hpp"

namespace pellorin::scheduler {
namespace {

using config::ProfileConnection;
using config::ProviderKind;
using main::ErrorReply;
using main::FailureCode;
using platform::Json;
using provider_protocols::ProviderProtocol;

constexpr std::string_view kGeminiModelsPrefix = "models/";
constexpr std::string_view kAnthropicVersion = "2023-06-01";
// Both chat and its input-token count take the adaptation path in prepare_upstream_body; every
// other operation's body is sent as compact JSON unchanged.
bool is_chat_operation(OperationKind operation) {
  return operation == OperationKind::kChat || operation == OperationKind::kChatInputTokens;
}

std::string_view trim_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// The comparison is exact, so a trailing slash makes the URL differ; upstream_request_url and the
// second-API branch of base_url trim before comparing.
bool is_default_upstream(std::string_view url) { return url == credential_store::kNvidiaBaseUrl; }

// A path segment may hold visible ASCII other than the characters that end a path or start an
// escape; "." and ".." would climb out of the models collection.
bool is_safe_model_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return std::ranges::all_of(segment, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Space, control bytes, DEL and every byte above 0x7E are refused, including each byte of a
    // multi-byte UTF-8 character.
    return c > 0x20 && c < 0x7F && c != '?' && c != '#' && c != '%' && c != '\\';
  });
}

// The request's model without its leading "models/" prefixes, as it goes into a Gemini path.
// The text is the client's, so anything that would reach another path or query is refused;
// namespaced ids ("org/model") pass unchanged, and a missing model stays empty.
std::expected<std::string_view, ErrorReply> gemini_model(const Json* body) {
  std::string_view model;
  // A null body, or no value from string_member, leaves the model empty.
  if (body != nullptr) model = platform::string_member(*body, "model").value_or("");
  while (model.starts_with(kGeminiModelsPrefix)) model.remove_prefix(kGeminiModelsPrefix.size());
  // An empty model is accepted, so chat_path then produces "models/:generateContent" or its
  // streaming form.
  if (model.empty()) return model;
  // Each slash-separated segment is checked in turn: "org/model" checks "org" and then "model". In
  // "org//model" the empty segment fails, and "a/../b" fails on "..". A trailing slash ends in an
  // empty last segment and is refused.
  for (std::string_view rest = model;;) {
    const std::size_t slash = rest.find('/');
    // When there is no further slash, substr(0, npos) takes the whole remaining text as the last
    // segment.
    if (!is_safe_model_segment(rest.substr(0, slash))) {
      return std::unexpected(
          main::build_error_reply(400, FailureCode::kInvalidRequest, kUnsafeGeminiModelMessage));
    }
    // The whole model, with only its "models/" prefixes stripped, is returned, not just its last
    // segment.
    if (slash == std::string_view::npos) return model;
    rest.remove_prefix(slash + 1);
  }
}

std::expected<std::string, ErrorReply> chat_path(const ProfileConnection& connection,
                                                 const Json* body) {
  // Non-Gemini protocols get a fixed path named after an operation, whatever the body holds; only
  // Gemini builds its path from the body.
  switch (connection.protocol) {
    case ProviderProtocol::kChatCompletions:
      return std::string(operation_name(OperationKind::kChat));
    case ProviderProtocol::kResponses:
      return std::string(operation_name(OperationKind::kResponses));
    case ProviderProtocol::kAnthropic:
      return std::string(operation_name(OperationKind::kMessages));
    case ProviderProtocol::kGemini:
      break;
  }
  auto model = gemini_model(body);
  if (!model) return std::unexpected(std::move(model.error()));
  // Streaming is chosen only when "stream" is JSON true. For example, model "m" with stream true
  // gives "models/m:streamGenerateContent?alt=sse", and otherwise "models/m:generateContent".
  const bool stream =
      body != nullptr && platform::is_json_true(platform::find_member(*body, "stream"));
  return std::string(kGeminiModelsPrefix) + std::string(*model) +
         (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
}

std::string base_url(const ProfileConnection& connection, std::string_view router_upstream_url,
                     OperationKind operation) {
  // A compatible connection uses its own configured base URL as written, untrimmed, and ignores
  // the router's upstream URL.
  if (connection.provider_kind == ProviderKind::kCompatible) return connection.base_url;
  // OpenRouter's base replaces the router upstream only while that upstream is still the default;
  // any other configured upstream is used instead.
  if (connection.provider_kind == ProviderKind::kOpenRouter &&
      is_default_upstream(router_upstream_url)) {
    return std::string(credential_store::kOpenRouterBaseUrl);
  }
  const std::string_view trimmed = trim_trailing_slashes(router_upstream_url);
  // With the default upstream, only OCR and Cosmos go to the second API base; every other
  // operation gets the trimmed router URL.
  if (is_default_upstream(trimmed) &&
      (operation == OperationKind::kOcr || operation == OperationKind::kCosmos)) {
    return std::string(credential_store::kNvidiaSecondApiBaseUrl);
  }
  return std::string(trimmed);
}

// The pass-through list of a native request: headers that select the provider's API behaviour.
std::span<const std::string_view> passed_through_headers(ProviderProtocol protocol,
                                                         OperationKind operation) {
  // These arrays are static so that the span returned from this function keeps pointing at valid
  // storage after it returns.
  static constexpr std::array<std::string_view, 1> kResponsesHeaders = {"openai-beta"};
  static constexpr std::array<std::string_view, 2> kAnthropicHeaders = {"anthropic-version",
                                                                        "anthropic-beta"};
  if (protocol == ProviderProtocol::kResponses && operation == OperationKind::kResponses) {
    return kResponsesHeaders;
  }
  if (protocol == ProviderProtocol::kAnthropic &&
      (operation == OperationKind::kMessages || operation == OperationKind::kMessagesCountTokens)) {
    return kAnthropicHeaders;
  }
  // An empty span means that no client header is passed through, as for chat completions, Gemini,
  // or an operation that does not match its protocol.
  return {};
}

// "prefix" followed by the secret, built so that no plain copy of the secret stays behind.
platform::SecretString prefixed_secret(std::string_view prefix,
                                       const platform::SecretString& secret) {
  std::string text;
  // Reserving the full size up front means the appends do not reallocate, so no discarded buffer
  // is left holding part of the secret.
  text.reserve(prefix.size() + secret.size());
  text.append(prefix);
  text.append(secret.view());
  return platform::SecretString(std::move(text));
}

void add_authentication(platform::UpstreamRequest& request, const ProfileConnection& connection,
                        bool anthropic_version_set) {
  // An auth-free connection gets neither a credential header nor the default anthropic-version,
  // because this return comes before the Anthropic branch.
  if (connection.auth_free) return;
  const platform::SecretString& credential = connection.credential;
  switch (connection.protocol) {
    case ProviderProtocol::kChatCompletions:
    case ProviderProtocol::kResponses:
      request.secret_headers.push_back({"authorization", prefixed_secret("Bearer ", credential)});
      return;
    case ProviderProtocol::kGemini:
      request.secret_headers.push_back({"x-goog-api-key", credential.clone()});
      return;
    case ProviderProtocol::kAnthropic:
      request.secret_headers.push_back({"x-api-key", credential.clone()});
      // The default version is added only when neither the profile's extra headers nor a
      // passed-through client header supplied one.
      if (!anthropic_version_set) {
        request.headers.insert("anthropic-version", std::string(kAnthropicVersion));
      }
      return;
  }
}

}  // namespace

std::expected<UpstreamBodyText, ErrorReply> prepare_upstream_body(
    OperationKind operation, const Json* body, const ProfileConnection& first_candidate) {
  const auto shared = [](std::string text) {
    return std::make_shared<const std::string>(std::move(text));
  };
  // A null body gives an empty pointer, which build_upstream_request sends as a GET with no
  // content-type.
  if (body == nullptr) return nullptr;
  if (!is_chat_operation(operation)) return shared(platform::to_compact(*body));
  // An unsafe Gemini model is refused here, before admission, rather than only when the chat URL
  // is built for an attempt. The input-token operation is not checked at this point.
  if (operation == OperationKind::kChat && first_candidate.protocol == ProviderProtocol::kGemini) {
    if (auto model = gemini_model(body); !model) return std::unexpected(std::move(model.error()));
  }
  // A request the adaptation and the protocol leave as they are is sent as the caller wrote it,
  // without an adapted copy.
  if (first_candidate.protocol == ProviderProtocol::kChatCompletions &&
      chat_dialect::dialect_leaves_unchanged(*body, first_candidate.output_token_field,
                                             first_candidate.chat_dialect)) {
    // The unchanged shortcut applies only when the first candidate speaks chat completions; any
    // other protocol always goes through adaptation and conversion.
    return shared(platform::to_compact(*body));
  }
  const auto refuse = [](std::string message) {
    return std::unexpected(
        main::build_error_reply(400, FailureCode::kUnsupportedProtocolInput, message));
  };
  // Only the first candidate's output-budget field and dialect shape this body, and every attempt
  // of the dispatch sends the same text.
  auto adapted = chat_dialect::adapt_chat_request(*body, first_candidate.output_token_field,
                                                  first_candidate.chat_dialect);
  // Failures from the adapter and from the protocol converter below both become 400
  // unsupported_protocol_input, carrying their own message.
  if (!adapted) return refuse(std::move(adapted.error()));
  auto upstream =
      provider_protocols::build_upstream_body(first_candidate.protocol, std::move(*adapted));
  if (!upstream) return refuse(std::move(upstream.error()));
  return shared(platform::to_compact(*upstream));
}

std::expected<std::string, ErrorReply> upstream_request_url(const ProfileConnection& connection,
                                                            std::string_view router_upstream_url,
                                                            const Operation& operation,
                                                            const Json* body) {
  // A media poll URL is a status base, then kNvcfStatusPath, then the operation argument appended
  // verbatim. For example, argument "abc" gives "<base>/v2/nvcf/pexec/status/abc".
  if (operation.kind == OperationKind::kMediaPoll) {
    const std::string base = is_default_upstream(trim_trailing_slashes(router_upstream_url))
                                 ? std::string(credential_store::kNvcfStatusBaseUrl)
                                 : base_url(connection, router_upstream_url, operation.kind);
    return base + std::string(kNvcfStatusPath) + operation.argument;
  }
  std::string url = base_url(connection, router_upstream_url, operation.kind);
  // The separator is added after the base; a router base has been trimmed, but a compatible
  // connection's base is used exactly as configured.
  url += '/';
  if (operation.kind == OperationKind::kChat) {
    auto path = chat_path(connection, body);
    if (!path) return std::unexpected(std::move(path.error()));
    url += *path;
  } else {
    url += operation_label(operation);
  }
  return url;
}

std::expected<platform::UpstreamRequest, ErrorReply> build_upstream_request(
    const ProfileConnection& connection, const config::RegistryView& registry, std::string url,
    OperationKind operation, const UpstreamBodyText& body,
    const platform::Headers* client_headers) {
  // If the profile is not found, or it has no key-store reference, the binding check is skipped.
  const config::ProfileSettings* profile = registry.profile(connection.profile_name);
  if (profile != nullptr && profile->key_store_reference) {
    // The stored reference is checked against the provider kind's name and the full attempt URL.
    // On a mismatch the result is 503, and no request is built.
    if (auto bound = credential_store::check_reference_destination(
            *profile->key_store_reference, config::provider_kind_name(connection.provider_kind),
            url);
        !bound) {
      return std::unexpected(
          main::build_error_reply(503, FailureCode::kCredentialBindingMismatch, bound.error()));
    }
  }

  platform::UpstreamRequest request;
  request.url = std::move(url);
  // A non-null body means POST with a JSON content type. The shared_ptr is copied, so each attempt
  // shares the one body text.
  if (body) {
    request.method = "POST";
    request.shared_body = body;
    request.headers.insert("content-type", "application/json");
  } else {
    request.method = "GET";
  }
  // The profile's headers may be credentials read from the environment. The registry refuses
  // the names the protocol owns (content-type and the authentication headers), so no name is
  // added twice below.
  for (const auto& [name, value] : connection.extra_headers) {
    // Profile headers are cloned into secret_headers, so they are handled like credentials.
    request.secret_headers.push_back({name, value.clone()});
  }
  // An anthropic-version set in the profile counts as set, so add_authentication leaves it alone.
  bool anthropic_version_set = connection.extra_headers.contains("anthropic-version");
  for (const std::string_view name : passed_through_headers(connection.protocol, operation)) {
    // A profile header of the same name takes precedence over the client's. With no client
    // headers, nothing is passed through.
    if (connection.extra_headers.contains(std::string(name)) || client_headers == nullptr) {
      continue;
    }
    if (const auto value = client_headers->get(name)) {
      request.headers.add(std::string(name), std::string(*value));
      if (name == "anthropic-version") anthropic_version_set = true;
    }
  }
  // Authentication runs last so it knows whether either source has already supplied the version
  // header.
  add_authentication(request, connection, anthropic_version_set);
  return request;
}

std::uint64_t stamp_reply_headers(platform::UpstreamResponse& reply,
                                  std::string_view correlation_id, std::string_view attempt_id,
                                  telemetry::InFlightRequest& hold,
                                  platform::MonotonicTime attempt_start,
                                  const platform::Clock& clock) {
  reply.headers.insert("x-router-correlation-id", std::string(correlation_id));
  telemetry::AttemptRecord* record = nullptr;
  // Without a guard, no attempt-id header is set at all. With a guard but no open record, the
  // header is present but empty.
  if (hold.guard) {
    record = hold.guard->open_record();
    reply.headers.insert("x-router-attempt-id",
                         record == nullptr ? std::string() : std::string(attempt_id));
  }
  // The header time is measured once and the same value goes to the record, the counter and the
  // return value.
  const std::uint64_t header_ms = milliseconds_since(attempt_start, clock);
  if (record != nullptr) {
    record->header_ms = header_ms;
    record->upstream_http_status = static_cast<std::uint16_t>(reply.status);
  }
  // The counter accumulates across attempts even when there is no record to hold the value.
  if (hold.counters) hold.counters->total_upstream_header_ms.fetch_add(header_ms);
  return header_ms;
}

}  // namespace pellorin::scheduler
