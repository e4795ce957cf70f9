# One entry point over CMake + Ninja.
#   make            builds build/mirl-p2p-node (optimised)
#   make test       builds and runs the whole suite under AddressSanitizer and
#                   UndefinedBehaviorSanitizer (build-asan/)
#   make test-tsan  the suite under ThreadSanitizer (build-tsan/)
#   make demo       a small local network on loopback, then stops it
#   make soak       50 nodes on loopback under churn for 10 minutes (scripts/soak.py;
#                   SOAK_ARGS="--nodes 10 --minutes 2" for a short run)
#   make hourly     a network through its hourly re-announcements for hours
#                   (scripts/soak.py --hourly; HOURLY_ARGS to change its size and length)
#   make scale      networks of 25, 50, 100 and 150 nodes joining one a second, then
#                   chat (scripts/soak.py --mode join; SCALE_SIZES="25 50" to choose)
#   make netlab     network conditions in network namespaces as root: partitions,
#                   a link down, loss, a slow link, a blackholed peer, NAT and AutoNAT (scripts/netlab/;
#                   NETLAB_ARGS="--only partition-5min" for one scenario)
#   make bench      the benchmarks (build/bench/)
#   make deb        the Debian package (build/mirl-p2p-node_*.deb)
#   make package-check  the package installed, upgraded, removed and purged under
#                   systemd as PID 1 in namespaces, as root (tests/packaging/;
#                   PREVIOUS_DEB=<package> to upgrade from a given one)
#   make fuzz-run   every libFuzzer target for FUZZ_SECONDS (build-fuzz/)
#   make fuzz-campaign  the targets that read peers' bytes for CAMPAIGN_SECONDS
#                   each, new coverage and crashes kept in fuzz/corpus/

JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS) --timeout 600
FUZZ_SECONDS ?= 10
# Unity builds: each target compiles as a few large files, which spares
# parsing Asio and Beast again for every source file.
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all deps build test test-asan test-tsan demo soak hourly scale scaling-plot netlab bench deb package-check fuzz fuzz-run fuzz-campaign format clean

all: build

deps:
	@bash scripts/install-deps.sh

build/build.ninja: | deps
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps build/build.ninja
	cmake --build build -j $(JOBS) --target mirl-p2p-node
	@mkdir -p logs keys

build-asan/build.ninja: | deps
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DMIRL_SANITIZE=ON -DMIRL_BENCH=OFF

test: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SANITIZER_ENV) ctest $(CTEST_FLAGS)

test-asan: test

build-tsan/build.ninja: | deps
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRL_TSAN=ON -DMIRL_BENCH=OFF

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_FLAGS)

demo: build
	@bash scripts/demo.sh build/mirl-p2p-node

SOAK_ARGS ?= --nodes 50 --minutes 10
soak: build
	python3 scripts/soak.py --binary build/mirl-p2p-node $(SOAK_ARGS)

# Hours of a network: 50 nodes for 130 minutes with a kill and restart every
# 10 minutes and chat all along, through two hourly re-announcements
# (HOURLY_ARGS="--nodes 100 --minutes 72" for 100 nodes through the first; the
# folder with the nodes' logs and the samples is kept).
HOURLY_ARGS ?= --nodes 50 --minutes 130
hourly: build
	python3 scripts/soak.py --binary build/mirl-p2p-node --hourly --churn-interval 600 \
	  --publishers 2 --rate 0.2 --big-bytes 2000 --keep $(HOURLY_ARGS)

# The picture in docs/scaling.md, from docs/scaling-runs.csv (Debian's
# python3-matplotlib, with Debian's Python).
PLOT_PYTHON ?= /usr/bin/python3
scaling-plot:
	$(PLOT_PYTHON) scripts/scaling_plot.py

SCALE_SIZES ?= 25 50 100 150
scale: build
	@for n in $(SCALE_SIZES); do \
	  python3 scripts/soak.py --binary build/mirl-p2p-node --mode join --nodes $$n || exit 1; \
	done

NETLAB_ARGS ?=
netlab: build
	cmake --build build -j $(JOBS) --target netlab_autonat_server
	python3 scripts/netlab/netlab.py --binary build/mirl-p2p-node $(NETLAB_ARGS)

bench: deps build/build.ninja
	cmake --build build -j $(JOBS)
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b" || true; done

deb: build
	cd build && cpack -G DEB

# Exit status 77 is a skip (no namespaces, no debootstrap, no mirror): said, not failed.
PREVIOUS_DEB ?=
package-check: deb
	@deb=$$(ls -t build/mirl-p2p-node_*.deb | head -n 1); \
	bash tests/packaging/check_package_under_systemd.sh "$$deb" $(PREVIOUS_DEB); \
	status=$$?; [ $$status = 0 ] || [ $$status = 77 ]

build-fuzz/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRL_FUZZ=ON

fuzz: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS)

# Runs every fuzz target for FUZZ_SECONDS from its seed corpus.
fuzz-run: fuzz
	@bash scripts/run-fuzzers.sh build-fuzz/fuzz $(FUZZ_SECONDS)

CAMPAIGN_SECONDS ?= 1200
PEER_DECODERS = secio_frames_fuzz secio_handshake_fuzz yamux_frames_fuzz mplex_frames_fuzz \
  multistream_fuzz identify_exchange_fuzz pubsub_rpc_fuzz kad_message_fuzz relay_message_fuzz \
  autonat_response_fuzz length_delimited_fuzz signed_envelope_fuzz
fuzz-campaign: fuzz
	@bash scripts/fuzz-campaign.sh build-fuzz/fuzz $(CAMPAIGN_SECONDS) $(PEER_DECODERS)

format:
	@find src tests bench fuzz -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
