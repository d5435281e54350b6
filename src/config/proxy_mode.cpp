/*
 * Converts proxy modes to their lower-case names and back. Parsing compares the word with each
 * mode's name in turn, so the two functions stay in step, and any other spelling, including
 * different letter case, yields nothing.
 */
#include "config/proxy_mode.hpp"

namespace pellorin::config {

std::string_view profile_proxy_mode_name(ProfileProxyMode mode) {
  switch (mode) {
    case ProfileProxyMode::kSystem:
      return "system";
    case ProfileProxyMode::kUrl:
      return "url";
    case ProfileProxyMode::kEnv:
      return "env";
    case ProfileProxyMode::kDirect:
      break;
  }
  return "direct";
}

std::optional<ProfileProxyMode> parse_profile_proxy_mode(std::string_view word) {
  for (const auto mode : {ProfileProxyMode::kSystem, ProfileProxyMode::kUrl, ProfileProxyMode::kEnv,
                          ProfileProxyMode::kDirect}) {
    if (word == profile_proxy_mode_name(mode)) return mode;
  }
  return std::nullopt;
}

}  // namespace pellorin::config
