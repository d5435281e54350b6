// A router state for a benchmark: a fresh state directory under /tmp, the given registry written
// beside it, the bench key in PELLORIN_BENCH_KEY, and everything removed again at the end.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "accounts/accounts_file.hpp"
#include "main/process/router_startup.hpp"
#include "main/state/router_state.hpp"
#include "platform/json.hpp"

namespace pellorin::bench {

// Each object owns its temporary directory and the router state built on it, and copies are
// deleted because two copies would both remove the same directory in their destructors.
class BenchStateDir {
 public:
  BenchStateDir(const platform::Json& registry, std::string upstream_url) {
    // mkdtemp writes the unique name into this array in place, so the pattern must be a writable
    // char array, not a string literal.
    char pattern[] = "/tmp/pellorin-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    ::setenv("PELLORIN_BENCH_KEY", "bench-key", 1);
    const std::string registry_path = dir_ + "/registry.json";
    std::FILE* file = std::fopen(registry_path.c_str(), "w");
    const std::string text = platform::to_compact(registry);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);

    main::ServerOptions options;
    options.config_path = registry_path;
    options.state_dir = dir_ + "/state";
    std::filesystem::create_directories(options.state_dir);
    options.router_key = platform::SecretString("bench-router-key-bench-router-key-0123");
    options.upstream_url = std::move(upstream_url);
    // value() throws when loading fails, so a failure stops the benchmark here, at setup.
    auto accounts = accounts::load_accounts_file(options.state_dir, std::nullopt).value();
    state_ =
        main::init_router_state(std::move(options), accounts.rate_store, accounts.accounts).value();
  }
  BenchStateDir(const BenchStateDir&) = delete;
  BenchStateDir& operator=(const BenchStateDir&) = delete;
  ~BenchStateDir() {
    // The state is released first, so the directory is removed only after nothing built on it
    // remains.
    state_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The pointer lives only as long as this object.
  const main::RouterStatePtr& state() const { return state_; }

 private:
  std::string dir_;
  main::RouterStatePtr state_;
};

}  // namespace pellorin::bench
