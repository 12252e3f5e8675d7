# zarvo: thin wrappers around CMake.
#
#   make            build (Release) into build/
#   make test       install missing Debian packages, build, run every test (ctest)
#   make demo       install missing Debian packages, build, run zarvo on a bundled sample into demo-out/
#   make sanitize   build with AddressSanitizer + UndefinedBehaviorSanitizer into build-asan/ and run the tests
#   make fuzz       build the libFuzzer targets with clang into build-fuzz/
#   make bench      build and run the micro-benchmarks (Google Benchmark) from build-bench/
#   make format     reformat the sources with clang-format
#   make check-format  check the lines changed since a base commit (see scripts/check-format.sh)
#   make tidy       run clang-tidy (.clang-tidy) over the program's sources

BUILD_DIR ?= build
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc 2>/dev/null || echo 4)
CMAKE_FLAGS ?=
CLANG ?= clang
CLANGXX ?= clang++

.PHONY: all build deps test demo sanitize fuzz bench format check-format tidy clean

all: build

deps:
	@sh scripts/install-deps.sh

build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

demo: deps build
	python3 scripts/demo.py $(BUILD_DIR)/zarvo tests/fixtures/demo.jpg demo-out

sanitize: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVO_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j$(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS)

# Every fuzz/*_fuzzer.cpp becomes a libFuzzer binary in $(FUZZ_DIR)/fuzz/; run
# one with its seeds, e.g.
#   mkdir -p build-fuzz/corpus && build-fuzz/fuzz/json_scan_fuzzer -max_total_time=60 build-fuzz/corpus tests/fixtures
# (libFuzzer writes new inputs into its first directory: keep that one out of the tree)
fuzz: deps
	CC=$(CLANG) CXX=$(CLANGXX) cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVO_FUZZ=ON -DZARVO_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j$(JOBS)
	@echo "Fuzz targets:"; ls $(FUZZ_DIR)/fuzz/*_fuzzer 2>/dev/null || echo "  (none yet)"

bench: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DZARVO_BENCH=ON -DZARVO_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j$(JOBS)
	@set -e; found=0; for b in $(BENCH_DIR)/bench/*_bench; do \
	  [ -x "$$b" ] || continue; found=1; echo "== $$b"; "$$b"; done; \
	[ $$found = 1 ] || echo "No benchmarks built yet (bench/*_bench.cpp)."

format:
	find util codec container frontend tests fuzz bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

check-format:
	sh scripts/check-format.sh

# Uses the compile commands of $(BUILD_DIR) (configured here if need be).
tidy:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	run-clang-tidy -p $(BUILD_DIR) -j$(JOBS) -quiet '$(CURDIR)/(util|codec|container|frontend)/'

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(BENCH_DIR) demo-out
