// Learning a per-request image limit from the fixed sentence some upstream servers answer with
// when a chat request carries more images than they accept. What is learned keeps later requests
// of the same provider, connection and model within the limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/profile_connection.hpp"
#include "main/state/router_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/http_types.hpp"

namespace pellorin::main {

// The limit N of an "At most N image(s) may be provided in one prompt. ..." message, white space
// around it ignored; N must be plain digits and at least 1.
std::optional<std::uint64_t> image_limit_from_message(std::string_view message);

// For a 400 rejection of a request with more images than the sentence allows, saves the limit
// under the scope of the connection and model, and notes the outcome in the answer's carrier.
// Never fails the attempt: a failed save only shows as "persistence_failed".
// What a chat attempt's rejection tells the learning: where it went, with how many images, and
// the header carrier its outcome is noted in.
struct ImageLimitRejection {
  RouterState& state;
  const config::ProfileConnection& used;
  std::string_view model_id;
  std::uint64_t image_count = 0;
  const platform::CancelToken& cancel;
  platform::Headers& carrier;
};

void learn_image_limit(unsigned status, std::string_view body,
                       const ImageLimitRejection& rejection);

// The key an observed per-request image limit is remembered under: the SHA-256 (lower-case hex)
// of the compact JSON array [provider kind, base URL, protocol, profile name, account id,
// model id]. An NVIDIA connection is keyed by `nvidia_base_url` (the router's upstream base
// URL), since that is where its requests actually go.
std::string image_limit_scope_key(std::string_view nvidia_base_url,
                                  const config::ProfileConnection& connection,
                                  std::string_view model_id);

}  // namespace pellorin::main
