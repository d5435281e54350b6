// The model list of an NVIDIA profile with one configured chat model, its harness alias and a
// role, over a provider listing that adds one model the registry does not configure: the
// registry, the provider's reply and the whole list the router makes of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellorin::testing::model_list {

constexpr std::string_view kRegistry =
    R"({"requests_per_minute":30,"profiles":{"default":{"api_key_env":"NV_KEY"}},)"
    R"("models":{"acme/chat-1":{"connection_profile":"default","kind":"chat","context":131072,)"
    R"("harness":{"name":"Chat One","alias":"chat1"}}},)"
    R"("roles":{"fast":{"candidates":["acme/chat-1"]}}})";
constexpr std::string_view kListing =
    R"({"object":"list","data":[{"id":"acme/chat-1"},{"id":"acme/embed-1"}]})";

// The list of case "all" with T as the catalog's refresh time.
inline std::string all_view(std::uint64_t t) {
  const std::string stamp = std::to_string(t);
  const std::string availability =
      R"("availability":{"entitlement_verified":false,"source":"provider_catalog",)"
      R"("state":"listed"},)";
  auto chat_entry = [&](std::string_view display, std::string_view kind, std::string_view id) {
    return std::string(R"({"api_types":["/v1/chat/completions"],)") + availability +
           R"("canonical_id":"acme/chat-1","chat_supported":true,"configured":true,)"
           R"("context_length":131072,"created":0,"created_at":"1970-01-01T00:00:00Z",)"
           R"("display_name":")" +
           std::string(display) + R"(","entry_kind":")" + std::string(kind) + R"(","id":")" +
           std::string(id) +
           R"(","kind":"chat","listed":true,"metadata_stale":false,"object":"model",)"
           R"("owned_by":"nvidia","reasoning":null,"tool_call":null,"type":"model",)"
           R"("vision":null})";
  };
  return R"({"catalog":{"counts":{"aliases":2,"chat":1,"models":2,"unavailable":0,"unknown":1,)"
         R"("utility":0},"description":"Provider listing and documented tasks; account )"
         R"(entitlement and usable answers require real inference. Aliases are local names for )"
         R"(canonical IDs.","error":null,"inference_verified":false,"last_attempt":)" +
         stamp + R"(,"last_success":)" + stamp +
         R"(,"metadata_last_success":null,"metadata_status":"never_run",)"
         R"("persistence_error":null,"provider":"nvidia","status":"fresh"},"data":[)" +
         chat_entry("Chat One", "model", "acme/chat-1") + R"(,{"api_types":[],)" + availability +
         R"("canonical_id":"acme/embed-1","chat_supported":null,"configured":false,"created":0,)"
         R"("created_at":"1970-01-01T00:00:00Z","display_name":"acme/embed-1",)"
         R"("entry_kind":"model","id":"acme/embed-1","kind":"unknown","listed":true,)"
         R"("metadata_stale":false,"object":"model","owned_by":"nvidia","reasoning":null,)"
         R"("tool_call":null,"type":"model","vision":null},)" +
         chat_entry("Chat One", "harness_alias", "chat1") + "," +
         chat_entry("fast", "role_alias", "fast") +
         R"(],"first_id":"acme/chat-1","has_more":false,"last_id":"fast","object":"list"})";
}

}  // namespace pellorin::testing::model_list
