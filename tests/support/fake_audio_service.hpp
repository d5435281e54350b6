// The scripted gRPC audio service (tests/support/fake_audio_service.py) as a child process: TLS
// with a test CA, one script entry per call, and a JSON record of every call it served.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/router_process.hpp"
#include "support/test_ca.hpp"

namespace pellorin::testing {

class FakeAudioService {
 public:
  // Starts the fake with `script` (a JSON list, one entry per call, {"http1_only": true} for a
  // TLS server that speaks HTTP/1.1 alone, or {"h2_head": true} for an HTTP/2 server that records
  // each request head as it arrived) and waits for it to serve.
  // Throws std::runtime_error when it cannot start (scripts/install-deps installs
  // python3-grpcio).
  explicit FakeAudioService(const nlohmann::json& script);
  ~FakeAudioService();
  FakeAudioService(const FakeAudioService&) = delete;
  FakeAudioService& operator=(const FakeAudioService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return ca_.ca_file(); }
  // The connect-to entry that sends the NVCF gRPC endpoint to the fake.
  std::string connect_to() const;
  // The calls recorded so far, one JSON object each; a record still being written is left out.
  std::vector<nlohmann::json> records() const;
  // A line the script printed ("say").
  bool wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout);
  // Ends the fake at once, as a crash would.
  void kill();

 private:
  TestCa ca_;
  std::unique_ptr<RouterProcess> process_;
  std::string records_path_;
  std::uint16_t port_ = 0;
};

// The fields of a head that an {"h2_head": true} fake recorded, in the order they arrived, or
// nothing when the record holds no head that decodes.
std::optional<std::vector<std::pair<std::string, std::string>>> recorded_head_fields(
    const nlohmann::json& record);

}  // namespace pellorin::testing
