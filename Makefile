# The two set-up commands: `make demo` and `make test`. Both install what is
# missing first, so they work on a fresh machine.
# Parallel build and test jobs: every processor unless set (`make test JOBS=4`).
JOBS      ?= $(shell nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
ASAN_DIR  ?= build/asan
REL_DIR   ?= build/release
FUZZ_DIR  ?= build/fuzz
# How long `make fuzz` runs each target, and how many run at once.
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 1
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps build release test demo bench soak fuzz fuzz-build fuzz-ci format format-check clean

all: release

deps:
	@scripts/install-deps

$(ASAN_DIR)/CMakeCache.txt:
	cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE=ON -DTAVRO_BENCH=OFF

$(REL_DIR)/CMakeCache.txt:
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF

build: deps $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS)

release: deps $(REL_DIR)/CMakeCache.txt
	cmake --build $(REL_DIR) -j $(JOBS)

# Sanitized build, then every test (unit, component and black-box).
test: build
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

demo: release
	scripts/demo.sh $(REL_DIR)

bench: release
	bench/run.sh $(REL_DIR)

# The agent under load and faults for SOAK_MINUTES (default 10); see bench/soak/soak.py.
soak: release
	bench/soak/run.sh $(REL_DIR)

$(FUZZ_DIR)/CMakeCache.txt:
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DTAVRO_FUZZ=ON -DTAVRO_TESTS=OFF -DTAVRO_BENCH=OFF

# The libFuzzer targets (clang, ASan + UBSan) and only what they link.
fuzz-build:
	@scripts/install-deps --fuzz
	@$(MAKE) --no-print-directory $(FUZZ_DIR)/CMakeCache.txt
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

# Every target for FUZZ_SECONDS: executions, coverage and findings per target.
fuzz: fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

# CI: every target must build and survive a short run.
fuzz-ci:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=5

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# CI: every C++ file as .clang-format has it.
format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build

# --- Raspberry Pi (Debian armhf) cross build and Debian packages -------------
# `make armhf`: the three programs and the unit tests cross-built for armhf,
# the tests run under qemu-arm. `make deb`: .deb packages for amd64 and armhf
# in build/deb. Both install what is missing first (scripts/setup-armhf).
ARMHF_DIR  ?= build/armhf
ARMHF_TYPE ?= Release
# The oldest core the packages are for (Pi 2): qemu then refuses anything newer.
ARMHF_QEMU_CPU ?= cortex-a7
DEB_DIR    ?= build/deb
DEB_PROGRAMS := tavro tavrod rxrelay

.PHONY: armhf armhf-deps armhf-build deb

armhf-deps:
	@scripts/setup-armhf

$(ARMHF_DIR)/CMakeCache.txt:
	cmake -S . -B $(ARMHF_DIR) $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake \
	  -DCMAKE_BUILD_TYPE=$(ARMHF_TYPE) -DTAVRO_BENCH=OFF -DARMHF_QEMU_CPU=$(ARMHF_QEMU_CPU)

armhf-build: deps armhf-deps $(ARMHF_DIR)/CMakeCache.txt
	cmake --build $(ARMHF_DIR) -j $(JOBS)

armhf: armhf-build
	cd $(ARMHF_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

deb: deps armhf-deps $(REL_DIR)/CMakeCache.txt $(ARMHF_DIR)/CMakeCache.txt
	cmake --build $(REL_DIR) -j $(JOBS) --target $(DEB_PROGRAMS)
	cmake --build $(ARMHF_DIR) -j $(JOBS) --target $(DEB_PROGRAMS)
	scripts/build-deb amd64 $(REL_DIR) $(DEB_DIR)
	scripts/build-deb armhf $(ARMHF_DIR) $(DEB_DIR)
# -----------------------------------------------------------------------------
