# Entry points: `make test` (what CI runs), `make demo`, `make bench`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
DEBIAN_PACKAGES := g++ cmake ninja-build pkg-config python3 \
	libssl-dev libsodium-dev libsecp256k1-dev rapidjson-dev libfmt-dev libicu-dev \
	liblz4-dev libxxhash-dev zlib1g-dev libcurl4-openssl-dev \
	libgtest-dev libgmock-dev libbenchmark-dev

.PHONY: deps configure build test bench demo clean

deps:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# The sanitizer build compiles at -Og: GCC's instrumentation under -O2 costs
# four times the compile time and the sanitizers find the same faults.
build/build.ninja: CMakeLists.txt
	cmake -S . -B build -G Ninja -DVELKOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-Og -g" -DCMAKE_C_FLAGS_DEBUG="-Og -g"

build-release/build.ninja: CMakeLists.txt
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKOR_SANITIZE=OFF

configure: deps build/build.ninja

build: configure
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

bench: deps build-release/build.ninja
	cmake --build build-release -j $(JOBS) --target velkor velkor_benchmarks
	@find build-release/bench -type f -name 'bench_*' -perm -u+x | sort | while read -r b; do \
	  echo "== $$b"; "$$b" --benchmark_min_time=0.2 || exit 1; done

demo: deps build-release/build.ninja
	cmake --build build-release -j $(JOBS) --target velkor_demo
	./build-release/examples/demo/velkor_demo

clean:
	rm -rf build build-release
