# Entry points: `make test` (what CI runs), `make demo`, `make bench`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
DEBIAN_PACKAGES := g++ cmake ninja-build pkg-config python3 \
	libssl-dev libsodium-dev libsecp256k1-dev rapidjson-dev libfmt-dev libicu-dev \
	liblz4-dev libxxhash-dev zlib1g-dev libcurl4-openssl-dev \
	libgtest-dev libgmock-dev libbenchmark-dev python3-websockets python3-cryptography clang-16
# The relay the Nostr relay suite talks to, pinned by its package-lock.json.
NOSTR_RELAY := tests/support/nostr_relay

.PHONY: deps configure build clang-library release-library includes changed-includes test bench demo clean fuzz fuzz-deps

deps:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@if [ ! -f $(NOSTR_RELAY)/node_modules/.package-lock.json ] || \
	    [ $(NOSTR_RELAY)/package-lock.json -nt $(NOSTR_RELAY)/node_modules/.package-lock.json ]; then \
	  cd $(NOSTR_RELAY) && npm ci --no-audit --no-fund; \
	fi

# The sanitizer build compiles at -Og: GCC's instrumentation under -O2 costs
# four times the compile time and the sanitizers find the same faults. -g1
# keeps the line tables the sanitizers' stack traces need and drops the
# variable descriptions, a fifth of the compile time; configure with -g to
# debug locals. Units four times the default width: each parses the same
# large headers and compiles the same inline code once for four times the
# files (twice the width cut a sixth of the CPU time, four times another
# twentieth); the longest unit, the engine tests', takes two to three minutes.
build/build.ninja: CMakeLists.txt
	cmake -S . -B build -G Ninja -DVELKOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DCMAKE_C_FLAGS_DEBUG="-Og -g1" -DVELKOR_UNITY_SCALE=4

# The optimised build of `make demo` and `make bench`, warnings as errors:
# GCC finds some faults (-Wmaybe-uninitialized) only when it inlines at -O3.
# Units four times the default width, as the sanitizer build's: a fifth
# less CPU time for the library `make test` compiles here.
build-release/build.ninja: CMakeLists.txt
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKOR_SANITIZE=OFF -DVELKOR_WERROR=ON \
	  -DVELKOR_UNITY_SCALE=4

configure: deps build/build.ninja

build: configure
	cmake --build build -j $(JOBS)

# libvelkor.so compiled by clang 16, the compiler of the Android NDK and of
# Xcode, with warnings as errors. -O0: clang's errors and warnings come from
# its front end, which every optimisation level runs alike, and -O0 costs
# a fraction of -O2's CPU time; NDEBUG as in a release build. At -O0 most
# of a unit's time goes to parsing headers, so the check's units are four
# times the default width, as the sanitizer build's.
build-clang/build.ninja: CMakeLists.txt
	cmake -S . -B build-clang -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DVELKOR_SANITIZE=OFF -DVELKOR_WERROR=ON -DVELKOR_UNITY_SCALE=4 -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O0 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O0 -DNDEBUG"

clang-library: deps build-clang/build.ninja
	cmake --build build-clang -j $(JOBS) --target velkor

# Every source of src/, tests/, bench/, examples/ and fuzz/ compiled on its
# own by clang 16, front end only (cmake/check_includes.py): the unity
# batches of the other builds hide a source that uses what it does not
# include, which then breaks a plain CMake build, a packager's or `make
# fuzz`. `make includes` checks them all (about 40 CPU-minutes from clean,
# then only what changed); `make test` those that changes since the branch
# left main reach, a fraction of that.
build-includes/build.ninja: CMakeLists.txt
	cmake -S . -B build-includes -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DVELKOR_SANITIZE=OFF -DVELKOR_UNITY=OFF -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O0 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O0 -DNDEBUG"

includes: deps build-includes/build.ninja
	JOBS=$(JOBS) cmake --build build-includes --target velkor_includes

changed-includes: deps build-includes/build.ninja
	JOBS=$(JOBS) cmake --build build-includes --target velkor_changed_includes

# libvelkor.so as `make demo` and `make bench` compile it, so that a warning
# of the optimised GCC build fails the tests.
release-library: deps build-release/build.ninja
	cmake --build build-release -j $(JOBS) --target velkor

test: build clang-library release-library changed-includes
	cd build && ctest --output-on-failure -j $(JOBS)

# Fails when a benchmark stops with an error, which leaves its program's
# exit status at 0.
bench: deps build-release/build.ninja
	cmake --build build-release -j $(JOBS) --target velkor velkor_benchmarks
	python3 bench/run_benchmarks.py build-release/bench --benchmark_min_time=0.2

demo: deps build-release/build.ninja
	cmake --build build-release -j $(JOBS) --target velkor_demo
	./build-release/examples/demo/velkor_demo

# libFuzzer targets (fuzz/) built with clang in build-fuzz/, each run for
# FUZZ_SECONDS (FUZZ_TARGETS picks some; FUZZ_PARALLEL of them at once).
FUZZ_PACKAGES := libfuzzer-16-dev libclang-rt-16-dev
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_JOBS ?= 3

fuzz-deps: deps
	@missing=""; for p in $(FUZZ_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build-fuzz/build.ninja: CMakeLists.txt fuzz/CMakeLists.txt fuzz/fuzz_flags.cmake
	cmake -S . -B build-fuzz -G Ninja -DVELKOR_FUZZ=ON -DVELKOR_SANITIZE=OFF \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1" -DCMAKE_C_FLAGS_RELEASE="-O1"

fuzz: fuzz-deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(FUZZ_JOBS) --target velkor_fuzz_targets
	FUZZ_PARALLEL=$(FUZZ_JOBS) fuzz/run_fuzzers.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-release build-clang build-includes build-fuzz
