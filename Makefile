# Front door: `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
.PHONY: all bootstrap bootstrap-test build run test test-asan test-tsan test-portable bench fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

bootstrap-test:
	@scripts/bootstrap --test

build: bootstrap
	cmake --preset release
	cmake --build --preset release

run: build
	./build/kestrelane-api

test: bootstrap-test build
	ctest --preset release

test-asan: bootstrap-test
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

test-tsan: bootstrap-test
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

# The whole suite with the portable child paths that macOS and older kernels take (no pidfd,
# no closefrom), forced on this machine.
test-portable: bootstrap-test
	cmake --preset portable
	cmake --build --preset portable
	ctest --preset portable

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60).
fuzz:
	@scripts/fuzz

# Speed and memory figures, run by hand and never in CI: see bench/run for the settings.
bench:
	@scripts/bootstrap --bench
	cmake --preset release
	cmake --build --preset release
	bench/run

clean:
	rm -rf build build-asan build-tsan build-portable build-fuzz
