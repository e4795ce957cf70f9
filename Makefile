# One entry point over CMake + Ninja. `make` builds build/mirl-p2p-node,
# `make test` runs the whole suite, `make test-asan` runs it again under
# AddressSanitizer and UndefinedBehaviorSanitizer.

JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS) --timeout 600
FUZZ_SECONDS ?= 10
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: all deps build test test-asan test-tsan bench fuzz fuzz-run format clean

all: build

deps:
	@bash scripts/install-deps.sh

build/build.ninja: | deps
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps build/build.ninja
	cmake --build build -j $(JOBS)
	@mkdir -p logs keys

test: build
	cd build && ctest $(CTEST_FLAGS)

build-asan/build.ninja: | deps
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DMIRL_SANITIZE=ON -DMIRL_BENCH=OFF

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest $(CTEST_FLAGS)

build-tsan/build.ninja: | deps
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRL_TSAN=ON -DMIRL_BENCH=OFF

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_FLAGS)

bench: build
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b" || true; done

build-fuzz/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRL_FUZZ=ON

fuzz: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS)

# Runs every fuzz target for FUZZ_SECONDS from its seed corpus.
fuzz-run: fuzz
	@bash scripts/run-fuzzers.sh build-fuzz/fuzz $(FUZZ_SECONDS)

format:
	@find src tests bench fuzz -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
