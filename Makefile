# Front door: `make run` and `make test` do all the set-up on a fresh Debian 12 or 13 machine
# (`./make run`, `./make test` where make itself is not installed yet).
.PHONY: all bootstrap bootstrap-test build run test test-asan test-tsan test-portable bench fuzz \
	differential clean

all: build

# Tests wait on children and sockets as much as they compute: two at a time per processor this
# process may use (nproc follows taskset and cgroup limits), at most sixteen.
NPROC := $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
TEST_JOBS ?= $(shell n=$$((2 * $(NPROC))); [ $$n -le 16 ] || n=16; echo $$n)

bootstrap:
	@scripts/bootstrap

bootstrap-test:
	@scripts/bootstrap --test

# The tests are built when GoogleTest is there (AUTO); `make run` needs none of them.
build: bootstrap
	cmake --preset release -DKESTRELANE_TESTS=AUTO
	cmake --build --preset release

run: build
	./build/kestrelane-api

test: build-tests
	ctest --preset release -j $(TEST_JOBS)

.PHONY: build-tests deb check-deb
build-tests: bootstrap-test
	cmake --preset release -DKESTRELANE_TESTS=ON
	cmake --build --preset release

# The Debian package build/kestrelane-api_VERSION_ARCH.deb, from the release build.
deb: build
	@scripts/bootstrap --package
	cd build && cpack -G DEB

# Contents, dependencies, lintian; as root also install, serve, verify the unit, purge.
check-deb: deb
	scripts/check-deb

test-asan: bootstrap-test
	cmake --preset asan -DKESTRELANE_TESTS=ON
	cmake --build --preset asan
	ctest --preset asan -j $(TEST_JOBS)

test-tsan: bootstrap-test
	cmake --preset tsan -DKESTRELANE_TESTS=ON
	cmake --build --preset tsan
	ctest --preset tsan -j $(TEST_JOBS)

# The whole suite with the portable child paths that macOS and older kernels take (no pidfd,
# no closefrom), forced on this machine.
test-portable: bootstrap-test
	cmake --preset portable -DKESTRELANE_TESTS=ON
	cmake --build --preset portable
	ctest --preset portable -j $(TEST_JOBS)

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60).
fuzz:
	@scripts/fuzz

# Speed and memory figures, run by hand and never in CI: see bench/run for the settings.
bench:
	@scripts/bootstrap --bench
	cmake --preset release -DKESTRELANE_TESTS=AUTO
	cmake --build --preset release
	bench/run

# This tree's server against another revision's (DIFF_BASE=REV, default the merge-base with main):
# the same requests under the same fake answers must get the same bytes. By hand, never in CI.
differential: bootstrap-test
	scripts/differential-check $(DIFF_BASE)

clean:
	rm -rf build build-asan build-tsan build-portable build-fuzz
