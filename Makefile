# Convenience front end to the CMake build.
#   make demo       build, start a simulated bus and scan it
#   make test       build and run every test
#   make check      build and run the unit tests only (well under a minute)
#   make format     format the program's and the simulator's C++ with
#                   .clang-format; make format-check fails on any difference
#   make install    build, then install kortel, its manual page and its bash
#                   completion; PREFIX=/usr chooses the prefix (default: the
#                   configured one, /usr/local), DESTDIR=/some/dir stages it
#   make uninstall  remove the files of the last install (give the same DESTDIR)
#   make package    build the Debian package $(BUILD)/kortel_<version>_<arch>.deb
#                   (tests/install/test_package.py checks it, lintian included)
#   make package ARCH=arm64   (or armhf) the package for that architecture,
#                   cross-built in build-$(ARCH) with cmake/toolchain-$(ARCH).cmake
#                   (needs crossbuild-essential-$(ARCH))
#   make cross-test ARCH=arm64   (or armhf) the end-to-end tests with the
#                   cross-built scanner under qemu-user, and the check of
#                   that package (needs qemu-user-static as well)
#   make bench      time scans on a simulated bus against their timing floor
#                   and against mbpoll: a Release build in $(BENCH_BUILD),
#                   BENCH_RUNS runs per case (default 5), BENCH_ROUNDS rounds
#                   of the short per-address races (default 40), a table and
#                   bench/results.csv (see bench/README.md)
#
# Every target that configures a build passes CMAKE_FLAGS to cmake, e.g.
#   make test CMAKE_FLAGS=-DKORTEL_WERROR=ON    warnings as errors, as CI has it
# and build and test configure $(BUILD) as BUILD_TYPE (default RelWithDebInfo):
#   make test BUILD=build-release BUILD_TYPE=Release

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
PREFIX ?=

.PHONY: all build test check format format-check demo clean install uninstall package

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -L unit

# The program and the simulator follow .clang-format; the tests' tables are
# aligned by hand, for reading, and are left as they are.
FORMATTED = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'sim/*.cpp' 'sim/*.hpp')

format:
	clang-format -i $(FORMATTED)

format-check:
	clang-format --dry-run --Werror $(FORMATTED)

demo: build
	./tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)$(if $(PREFIX), --prefix "$(PREFIX)")

uninstall:
	DESTDIR="$(DESTDIR)" cmake --build $(BUILD) --target uninstall

# A cross build is a Release build without the tests, as a package is; the
# emulated tests add to it only their own pieces (tests/emulated).
CROSS_ARCHES := arm64 armhf
ARCH ?=
CROSS_BUILD ?= build-$(ARCH)
CROSS_CONFIGURE = cmake -S . -B $(CROSS_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
                  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-$(ARCH).cmake $(CMAKE_FLAGS)

.PHONY: cross-build cross-test cross-arch

ifeq ($(ARCH),)
package: build
	cd $(BUILD) && cpack -G DEB
else
package: cross-build
	cd $(CROSS_BUILD) && cpack -G DEB
endif

cross-arch:
	$(if $(filter $(CROSS_ARCHES),$(ARCH)),,$(error ARCH must be one of: $(CROSS_ARCHES)))

cross-build: cross-arch
	$(CROSS_CONFIGURE)
	cmake --build $(CROSS_BUILD) -j$(JOBS)

# The simulator stays native: it comes from $(BUILD).
cross-test: cross-arch
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target kortel-sim
	$(CROSS_CONFIGURE) -DKORTEL_EMULATED_TESTS=ON -DKORTEL_HOST_SIM=$(abspath $(BUILD))/sim/kortel-sim
	cmake --build $(CROSS_BUILD) -j$(JOBS)
	cd $(CROSS_BUILD) && ctest --output-on-failure -j$(JOBS)

BENCH_BUILD ?= build-bench
BENCH_RUNS ?= 5
BENCH_ROUNDS ?= 40

.PHONY: bench

bench:
	/usr/bin/python3 bench/run.py --build-dir $(BENCH_BUILD) --runs $(BENCH_RUNS) --rounds $(BENCH_ROUNDS)

# Robustness checks, each in a build directory of its own:
#   make sanitize   the whole test suite built with AddressSanitizer and
#                   UndefinedBehaviorSanitizer ($(SANITIZE_BUILD))
#   make tsan       the tests of threads and signals (several ports at once,
#                   stops, the capture shared by ports) built with
#                   ThreadSanitizer ($(TSAN_BUILD)): a race fails them
#   make fuzz       every fuzz target for FUZZ_SECONDS (default 30) each,
#                   built with clang and libFuzzer ($(FUZZ_BUILD))
#   make valgrind   end-to-end scans under valgrind's memcheck ($(VALGRIND_BUILD))
#   make soak       SOAK_SWEEPS (default 200) sweeps of 1..247 over a noisy
#                   simulated bus of 20 slaves, with its figures
SANITIZE_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
VALGRIND_BUILD ?= build-valgrind
FUZZ_SECONDS ?= 30
SOAK_SWEEPS ?= 200
# A sanitizer report must never pass for the program's own status 1. The
# write() fault shim is preloaded ahead of the sanitizer runtime, which is
# harmless here, so the runtime is told not to refuse that order.
SANITIZER_ENV = ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:exitcode=23 \
                UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=24

# A race or a signal handler that spoils errno ends the scanner with status
# 66, which no test takes for one of its own. A second stop signal ends the
# process at once, by design without joining the ports' threads: those are
# not reported as leaked.
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:report_thread_leaks=0
TSAN_TESTS = '^e2e_test_(parallel|stops|capture)$$'

.PHONY: sanitize tsan fuzz valgrind soak

sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORTEL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	cd $(SANITIZE_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j$(JOBS)

tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORTEL_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target kortel kortel-sim write_fault alloc_count \
	    line_fault slow_pause
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j$(JOBS) -R $(TSAN_TESTS)

fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	    -DCMAKE_CXX_COMPILER=clang++ -DKORTEL_FUZZ=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target reply_fuzz identify_fuzz classify_fuzz command_line_fuzz \
	    ascii_fuzz
	FUZZ_BUILD=$(FUZZ_BUILD) tests/fuzz/run.sh $(FUZZ_SECONDS)

valgrind:
	cmake -S . -B $(VALGRIND_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(VALGRIND_BUILD) -j$(JOBS) --target kortel kortel-sim write_fault
	cd $(VALGRIND_BUILD) && ctest --output-on-failure -R '^valgrind_'

soak: build
	KORTEL_BIN=$(BUILD)/kortel KORTEL_SIM_BIN=$(BUILD)/sim/kortel-sim \
	    /usr/bin/python3 tests/soak/soak.py --sweeps $(SOAK_SWEEPS)
