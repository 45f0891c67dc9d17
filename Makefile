# Quick start: `make demo` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan demo test test-release test-asan bench fuzz lint install package package-test clean

all: build

# Packages beyond the base toolchain, gtest and SQLite (tools/deps.sh).
deps:
	@sh tools/deps.sh

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	cmake --build build/release -j $(JOBS)

build-asan: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/asan -j $(JOBS)

demo: build
	@sh examples/demo.sh build/release

# The whole suite, on the release build and on the ASan+UBSan build.
test: test-release test-asan

test-release: build
	cd build/release && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# Whole kestro runs timed beside the floor of a process that only exits,
# then the micro-benchmarks (bench/kestro_bench.sh; BENCH_QUICK=1 for a
# quick look on a small database), and kestro-callbook reading a request
# line of up to 1 MB (bench/callbook_bench.py); then samd's import, throughput and
# latency (bench/samd_bench.sh; SAMD_BENCH_COUNT licences), and samd on the
# FCC's files: import from the zip beside the folder, and a daily of 1,000
# licences (bench/samd_update_bench.py); and Canada's list of 80,000
# certificates loaded beside them (bench/ised_bench.py); kestro-web's
# lookups, pages and searches from 32 clients (bench/web_bench.py).
SAMD_BENCH_COUNT ?= 1500000
bench:
	sh bench/kestro_bench.sh
	python3 bench/callbook_bench.py $${KESTRO_BENCH_BUILD:-build/bench}/kestro-callbook/kestro-callbook
	sh bench/samd_bench.sh $(SAMD_BENCH_COUNT)
	cmake --build $${KESTRO_BENCH_BUILD:-build/bench} --target samd samd_load >/dev/null
	python3 bench/samd_update_bench.py $${KESTRO_BENCH_BUILD:-build/bench}/samd/samd \
	  $${KESTRO_BENCH_BUILD:-build/bench}/samd/samd_load build/bench-data/samd-update \
	  $(SAMD_BENCH_COUNT)
	python3 bench/ised_bench.py $${KESTRO_BENCH_BUILD:-build/bench}/samd/samd \
	  $${KESTRO_BENCH_BUILD:-build/bench}/samd/samd_load build/bench-data/ised $(SAMD_BENCH_COUNT)
	cmake --build $${KESTRO_BENCH_BUILD:-build/bench} --target kestro kestro-web kestro_web_load samd >/dev/null
	python3 bench/web_bench.py $${KESTRO_BENCH_BUILD:-build/bench}

# clang-format check, clang-tidy, cppcheck and the out-parameter check
# (docs/naming.md); fails on any finding.
lint: build
	JOBS=$(JOBS) sh tools/lint.sh build/release

# Every libFuzzer target for FUZZ_SECONDS each, from its seed corpus; any
# finding fails. Findings are left in build/fuzz/findings/.
FUZZ_SECONDS ?= 60
fuzz:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRO_FUZZ=ON -DKESTRO_TESTS=OFF >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	sh fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# Programs, man pages, units and examples under PREFIX (DESTDIR is honoured),
# from a build of their own: the units name the programs' installed paths.
PREFIX ?= /usr/local
install:
	cmake -S . -B build/install -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  -DKESTRO_TESTS=OFF -DKESTRO_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build/install -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install build/install

# The Debian package, built in build/package/ with JOBS jobs and checked
# with lintian (tools/package.sh); its build dependencies first.
package:
	@sh tools/deps.sh package
	JOBS=$(JOBS) sh tools/package.sh

# Builds the package with `make package` in a bare Debian root made by
# mmdebstrap with only git and make (the tests run there unless
# DEB_BUILD_OPTIONS says nocheck), installs it into another, sets FBB up
# there as docs/hosts.md says and asks it, and checks the package through
# upgrade, remove and purge (root only).
package-test:
	@sh tools/deps.sh package-test
	JOBS=$(JOBS) sh tools/package_test.sh

clean:
	rm -rf build
