# The two entry points of the project: `make run` and `make test`.
# Both install what is missing first (scripts/setup), then build.

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
# The developer and CI mode: warnings are errors here (a plain `cmake` build
# leaves them warnings), and the tray launcher must be built (a plain build
# skips it where GTK is missing). Given at every configure, so a build directory first
# made by hand still builds this way under `make test`.
DEV_CMAKE  = -DKIV_WERROR=ON -DKIV_REQUIRE_DESKTOP=ON

PREFIX     ?= /usr/local

WIN_BUILD  ?= build-windows

.PHONY: windows test-windows all setup build asan tsan fuzz test test-main test-asan test-tsan test-fuzz run node-deps lint clean install

all: build

setup:
	@./scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV_CMAKE)
	cmake --build $(BUILD) -j $(JOBS)

asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON $(DEV_CMAKE)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# ThreadSanitizer, for the one part that runs a second thread: the web
# server's LAN sync host. Only the programs and the web tests are built.
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_TSAN=ON $(DEV_CMAKE)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target kiv kiv_testclock web_sync_lan_test web_sync_routes_test

test-tsan: tsan
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '^Web(Lan|Sync)\.'

fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKIV_FUZZ=ON $(DEV_CMAKE)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

node-deps: setup
	@./scripts/node-deps

test-main: build node-deps
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same suite again under ASan + UBSan; any report fails the run.
# One table is left to the plain run: the hostile index directories driven
# through every command family (thousands of short kiv runs, over a third of
# this stage's time on two cores). Its behaviour is checked there; under the
# sanitizers the same directories still meet the long-running agent and web
# servers (the other rows of the table), and the fuzzers cover the readers.
ASAN_SKIP  = Hostile\.every_command_family
test-asan: asan node-deps
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -E '$(ASAN_SKIP)'

# The Windows programs, cross-built with mingw-w64 into $(WIN_BUILD)
# (scripts/setup --windows installs the compilers and wine and builds the
# libraries), and their smoke suite under wine, which `make test` runs after
# the plain suite (about two minutes on two cores, besides installing the
# cross compilers and wine the first time).
windows:
	@./scripts/setup --windows
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_WERROR=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/windows-x86_64.cmake
	cmake --build $(WIN_BUILD) -j $(JOBS)

test-windows: windows build
	KIV_WIN_BUILD=$(CURDIR)/$(WIN_BUILD) KIV_LINUX_BUILD=$(CURDIR)/$(BUILD) ./tests/windows/run

test-fuzz: fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/run-fuzzers $(FUZZ_BUILD)

# The sources against .clang-format: a dry run that changes nothing; any file
# the formatter would change fails the run before anything is built.
test-format: setup
	./scripts/lint --format

test: test-format test-main test-windows test-asan test-fuzz

# The sources against .clang-format (a dry run) and .clang-tidy; each
# finding is printed, then a count per tool. The format half is part of
# `make test` (test-format). The clang-tidy half is not: over the whole
# tree it takes about 14 CPU-minutes (some 7 minutes on two cores), which
# CI's time on two cores cannot spare; run it before landing instead.
lint: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV_CMAKE)
	JOBS=$(JOBS) ./scripts/lint $(BUILD)

# Installs the built programs and their files under PREFIX; DESTDIR (from
# the environment or the command line) is put in front of every path, for
# staging a package.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

run: build
	$(BUILD)/kiv --serve

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
