/*
 * Runs the Python gRPC fake as a child of a RouterProcess. The child gets paths to its script, to
 * an empty records file and to the test CA's server certificate and key, and the port is read from
 * the READY line it prints. Records are read back from the JSON-lines file the child appends to.
 * recorded_head_fields decodes an HPACK header block, stored as hex in a record, with a fresh
 * nghttp2 inflater.
 */
#include "support/fake_audio_service.hpp"

#include <nghttp2/nghttp2.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/build_paths.hpp"

namespace pellorin::testing {

namespace {

using namespace std::chrono_literals;

// Never found through PATH: a python3 earlier on it may be another interpreter without grpc.
constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

FakeAudioService::FakeAudioService(const nlohmann::json& script)
    : process_(std::make_unique<RouterProcess>(kPython)) {
  const std::string script_path = process_->write_file("script.json", script.dump());
  records_path_ = process_->write_file("records.jsonl", "");
  // -u: the READY line goes to a pipe and must not wait in a buffer.
  auto started =
      process_->start({"-u", pellorin_source_dir() + "/tests/support/fake_audio_service.py",
                       script_path, records_path_, ca_.server_cert(), ca_.server_key()});
  if (!started) throw std::runtime_error(started.error());
  auto ready = process_->wait_for_line("READY ", 20s);
  if (!ready) {
    throw std::runtime_error("the fake audio service did not start: " + ready.error() + " " +
                             process_->stderr_text());
  }
  // The line starts with the six characters of "READY " and the rest is parsed as the port;
  // std::stoi throws when it is not a number.
  port_ = static_cast<std::uint16_t>(std::stoi(ready->substr(6)));
}

FakeAudioService::~FakeAudioService() {
  // Waits up to five seconds for the child to end; the result is dropped because a destructor has
  // nowhere to report it.
  if (process_) (void)process_->stop(5s);
}

std::string FakeAudioService::connect_to() const {
  return "grpc.nvcf.nvidia.com:443:127.0.0.1:" + std::to_string(port_);
}

std::vector<nlohmann::json> FakeAudioService::records() const {
  std::vector<nlohmann::json> records;
  std::ifstream in(records_path_);
  for (std::string line; std::getline(in, line);) {
    // A line with no line feed yet is a record the fake is still writing.
    if (in.eof()) break;
    // Blank lines are skipped, and a complete line that is not JSON makes parse throw.
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

bool FakeAudioService::wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout) {
  return process_->wait_for_line(prefix, timeout).has_value();
}

// SIGKILL gives the child no chance to finish anything; stop is still called so the RouterProcess
// goes through its own shutdown of the process.
void FakeAudioService::kill() {
  ::kill(process_->pid(), SIGKILL);
  (void)process_->stop(5s);
}

std::optional<std::vector<std::pair<std::string, std::string>>> recorded_head_fields(
    const nlohmann::json& record) {
  const auto hex = record.find("header_block");
  if (hex == record.end() || !hex->is_string()) return std::nullopt;
  std::vector<std::uint8_t> block;
  const std::string& digits = hex->get_ref<const std::string&>();
  // Each pair of hex digits becomes one byte, and a lone trailing digit is not read.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    block.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  nghttp2_hd_inflater* inflater = nullptr;
  // A new inflater is made for each record, so HPACK's dynamic table starts empty as it does for a
  // new connection.
  if (nghttp2_hd_inflate_new(&inflater) != 0) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> fields;
  const std::uint8_t* at = block.data();
  std::size_t left = block.size();
  bool whole = false;
  for (;;) {
    nghttp2_nv field;
    int flags = 0;
    // The final argument marks the input as the whole block, so the inflater can report the end of
    // the headers; a negative result is a decoding error and leaves whole false.
    const auto used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, at, left, 1);
    if (used < 0) break;
    at += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      fields.emplace_back(std::string(reinterpret_cast<const char*>(field.name), field.namelen),
                          std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater);
      whole = true;
      break;
    }
    // Nothing consumed and nothing emitted would repeat forever, so the loop stops and the head
    // counts as not decoded.
    if (used == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;
  }
  nghttp2_hd_inflate_del(inflater);
  if (!whole) return std::nullopt;
  return fields;
}

}  // namespace pellorin::testing
