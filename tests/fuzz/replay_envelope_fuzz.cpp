// Any text offered as a replay envelope must open to a value or be refused with one of the six
// texts of opening, never crash, throw or trip a sanitizer. The target also holds opening to its
// contract: a value comes back only from an envelope sealed under the key. Decoding is strict
// (one text per payload), so an edited envelope opens only when the edits left its text as it
// was, and then to the sealed value.
//
// Input layout: byte 0 picks the mode. Even: open the rest as it is. Odd: seal the first half of
// the rest as a JSON string, apply the second half as edits of 3 bytes each (a position, a
// character, an action: replace, insert or cut there) and open the result.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/, when there are any).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "responses_protocol/replay_envelope.hpp"

namespace {

using pellorin::platform::Json;
using namespace pellorin::responses_protocol;

const std::set<std::string, std::less<>>& refusals() {
  static const std::set<std::string, std::less<>> texts = {
      "Foreign encrypted reasoning is not an Tarnwick replay envelope",
      "Invalid Tarnwick replay envelope encoding",
      "Invalid Tarnwick replay envelope length",
      "Replay key initialization failed",
      "Tarnwick replay authentication failed: altered envelope or different provider/model scope",
      "Invalid authenticated replay metadata",
  };
  return texts;
}

const ReplayKey& fixed_key() {
  static const ReplayKey key =
      derive_replay_key("router", "sk-fuzz", {"compatible", "chat_completions", "u", "p", "m"});
  return key;
}

std::expected<Json, std::string> open_checked(std::string_view text) {
  auto opened = open_replay_envelope(fixed_key(), text);
  if (!opened && !refusals().contains(opened.error())) abort();
  return opened;
}

std::string apply_edits(std::string envelope, std::string_view edits) {
  for (std::size_t at = 0; at + 3 <= edits.size(); at += 3) {
    const std::size_t position = static_cast<unsigned char>(edits[at]) % (envelope.size() + 1);
    const char character = edits[at + 1];
    switch (static_cast<unsigned char>(edits[at + 2]) % 3) {
      case 0:
        if (position < envelope.size()) envelope[position] = character;
        break;
      case 1:
        envelope.insert(position, 1, character);
        break;
      default:
        envelope.resize(position);
    }
  }
  return envelope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    (void)open_checked(rest);
    return 0;
  }

  const Json value = Json(pellorin::platform::utf8_lossy(rest.substr(0, rest.size() / 2)));
  auto envelope = seal_replay_envelope(fixed_key(), value);
  if (!envelope) abort();
  const std::string edited = apply_edits(*envelope, rest.substr(rest.size() / 2));
  auto opened = open_checked(edited);
  if (opened && (edited != *envelope || !pellorin::platform::json_equal(*opened, value))) abort();
  if (!opened && edited == *envelope) abort();
  return 0;
}
