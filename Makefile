# make test   install the dependencies, check the formatting and the layering of src/, build with
#             AddressSanitizer and UBSan, run every test
# make build  release build
# make bench  release build of the benchmarks, then run them
# make run    start the router on 127.0.0.1:18082 with examples/registry.json
# make fuzz   run each fuzz target for FUZZ_SECONDS (default 30) from its seeds in tests/fuzz/corpus/
# make format apply clang-format to every C++ file; `make test` refuses unformatted code
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release

.PHONY: test build bench run deps clean format format-check fuzz

CXX_FILES = $(shell find src tests bench -name '*.cpp' -o -name '*.hpp')

deps:
	@scripts/install-deps

# -g1: line tables and function names, which is what the sanitizers' reports print.
$(TEST_DIR)/build.ninja: | deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORIN_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

test: deps format-check $(TEST_DIR)/build.ninja
	scripts/check-layers
	scripts/check-layers-test
	cmake --build $(TEST_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

$(RELEASE_DIR)/build.ninja: | deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORIN_TESTS=OFF \
	  -DPELLORIN_BENCH=ON

build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

bench: build
	@set -e; for b in $(RELEASE_DIR)/*_bench; do [ -x "$$b" ] && "$$b"; done; \
	  [ ! -x bench/run ] || bench/run $(RELEASE_DIR)

run: build
	scripts/run

FUZZ_SECONDS ?= 30
fuzz: $(TEST_DIR)/build.ninja
	@scripts/install-deps fuzz
	cmake $(TEST_DIR)
	cmake --build $(TEST_DIR) -j $(JOBS) --target fuzz_targets
	@set -e; for f in tests/fuzz/*_fuzz.cpp; do name=$$(basename $$f .cpp); \
	  work=$$(mktemp -d); cp tests/fuzz/corpus/$$name/* $$work/ 2>/dev/null || true; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  if ! $(TEST_DIR)/$$name -max_total_time=$(FUZZ_SECONDS) -use_value_profile=1 \
	      -print_final_stats=1 -artifact_prefix=$(TEST_DIR)/$$name- $$work > $$work.log 2>&1; then \
	    tail -40 $$work.log; rm -rf $$work $$work.log; exit 1; fi; \
	  grep -E '#[0-9]+[[:space:]]+DONE|number_of_executed_units|average_exec_per_sec|new_units_added' \
	    $$work.log; rm -rf $$work $$work.log; done

format: deps
	clang-format -i $(CXX_FILES)

format-check: deps
	@clang-format --dry-run --Werror $(CXX_FILES) || \
	  { echo "Unformatted code: run 'make format'"; exit 1; }

clean:
	rm -rf build
