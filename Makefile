# The two commands a fresh machine needs:
#   make run   installs what is missing, builds the server alone, starts it on config/sample.yaml
#   make test  installs what is missing, builds and runs every test: the release build, the
#              whole suite again under AddressSanitizer+UndefinedBehaviorSanitizer, the
#              threaded tests under ThreadSanitizer, and every fuzz target for a short while
# and for a longer fuzzing run: make fuzz FUZZ_SECONDS=600
# The HTTP benchmark against its performance targets (bench/README.md): make bench
# The Debian package with the systemd unit (README, "Deployment"): make deb
.PHONY: deps build run test test-release test-run-build test-asan test-tsan test-fuzz fuzz bench deb clean

FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 20

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

# The server program alone, in a build directory of its own: the tests and benchmarks are
# most of the build and of the packages, and run uses none of them; without debug
# information it builds in about two thirds of the time. Each module is compiled as a few
# unity files, which parse the headers their sources share once (CMakeLists.txt): about 60%
# of the compiler time that building it source by source takes.
run:
	./scripts/install-deps.sh server
	cmake --preset run >/dev/null
	cmake --build --preset run
	./build/run/meritbook --config config/sample.yaml

test: deps
	$(MAKE) test-release test-run-build test-asan test-tsan test-fuzz

# make run's build compiles each module as unity files, where names private to two sources
# of a module can clash: building it here keeps make run working.
test-run-build:
	cmake --preset run >/dev/null
	cmake --build --preset run

test-release:
	cmake --preset release >/dev/null
	cmake --build --preset release
	ctest --preset release

# Sanitizer builds are Debug (-O0): they compile in half the time of -O1 and the tests are
# short. Benchmarks are left out of both.
test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	./scripts/ctest-sanitized.sh asan

# Only the tests that run threads: those marked TSAN in tests/CMakeLists.txt.
test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	./scripts/ctest-sanitized.sh tsan

test-fuzz:
	FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) ./scripts/fuzz.sh

fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz.sh

# Installs wrk and nginx if missing, builds its own release copy, runs a few minutes on
# loopback ports and prints the table; not part of the tests.
bench:
	./bench/run.sh

# The release server alone, packed with its unit, example configuration and maintainer
# scripts into build/release/meritbook_<version>_<arch>.deb.
deb: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target meritbook
	cd build/release && cpack -G DEB
	@echo "package: $$(ls -t build/release/meritbook_*.deb | head -n 1)"

clean:
	rm -rf build
