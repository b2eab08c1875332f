# `make` builds what a user installs, the binary (its manual page is kivo.1
# as it stands) and the library libkivo (libkivo.so.1 and libkivo.a; its
# header and pages are in the tree), with what is installed: a C++
# compiler, CMake, libsodium and libbsd (the configure step names any
# missing Debian package). `make
# install` copies what `make` built, building only what is out of date, so
# `make && sudo make install` builds as the user and copies as root. Only
# the targets for working on kivo (demo, test, test-sanitize, faults, fuzz,
# bench) and scripts/build-deb install missing packages first, each what it
# needs, with scripts/install-deps: `make demo` and `make test` set a fresh
# Debian machine up.
BUILD   ?= build
PREFIX  ?= /usr/local
DESTDIR ?=
BINDIR  ?= $(PREFIX)/bin
MANDIR  ?= $(PREFIX)/share/man/man1
LIBDIR  ?= $(PREFIX)/lib
INCLUDEDIR ?= $(PREFIX)/include
PKGCONFIGDIR ?= $(LIBDIR)/pkgconfig
MAN3DIR ?= $(PREFIX)/share/man/man3
BASHCOMPDIR ?= $(PREFIX)/share/bash-completion/completions
# Debian's zsh searches $(PREFIX)/share/zsh/site-functions for /usr/local,
# and its package puts completions in /usr/share/zsh/vendor-completions.
ZSHCOMPDIR  ?= $(PREFIX)/share/zsh/site-functions
FISHCOMPDIR ?= $(PREFIX)/share/fish/vendor_completions.d
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
# More cache settings for the configure step, e.g. -DKIVO_WERROR=ON; they
# take effect when given, and stay in $(BUILD) until changed.
CMAKE_FLAGS ?=
VERSION := $(shell sed -nE 's/^project.kivo VERSION ([^ ]+) .*/\1/p' CMakeLists.txt)
# What `make` builds: the binary and both forms of the library.
TARGETS := kivo kivo_shared kivo_static
# The library's pages, and the other names of each: every call that a page
# documents besides the one it is named after, as ALIAS.3:PAGE.3 (kivo_version
# is documented in kivo_init.3).
MAN3_PAGES := $(sort $(wildcard man/*.3))
MAN3_ALIASES := $(foreach p,$(MAN3_PAGES),$(addsuffix .3:$(notdir $(p)),$(filter-out $(basename $(notdir $(p))), \
	$(shell sed -n '/^\.Sh NAME/,/^\.Sh [^N]/s/^\.Nm \([a-z0-9_]*\).*/\1/p' $(p)))))

# Only what the recipes print, not make's own "Entering directory" lines,
# here and in the build system CMake runs below.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build build-all demo test install install-lib uninstall clean dist fuzz fuzz-build fuzz-runs \
	test-sanitize test-tsan faults bench

all: build

# Every package of every target below.
deps:
	@scripts/install-deps

# Configured once; CMake's build reconfigures by itself when a CMakeLists.txt
# changes. The tests and the benchmarks are configured where what they need
# is installed (KIVO_TESTS and KIVO_BENCH are AUTO), and built by build-all.
$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

# The binary and the library alone. The second, quiet pass settles the
# dependency files that CMake's build rewrites once after compiling, so that
# `sudo make install` then finds nothing to write in $(BUILD).
build: $(BUILD)/CMakeCache.txt
	$(if $(CMAKE_FLAGS),cmake -S . -B $(BUILD) $(CMAKE_FLAGS))
	cmake --build $(BUILD) -j $(JOBS) --target $(TARGETS)
	@cmake --build $(BUILD) -j $(JOBS) --target $(TARGETS) >/dev/null

# Everything, the tests and the benchmarks required: what the targets for
# working on kivo build.
build-all: $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -DKIVO_TESTS=ON -DKIVO_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	@cmake --build $(BUILD) -j $(JOBS) --target $(TARGETS) >/dev/null

# The demo alone: the build's own output is shown only when it fails.
demo:
	@scripts/install-deps build
	@echo "demo: building $(BUILD)/kivo"
	@log=$$(mktemp) && { $(MAKE) build >"$$log" 2>&1 || { cat "$$log"; rm -f "$$log"; exit 1; }; } && rm -f "$$log"
	@scripts/demo $(BUILD)/kivo

# The unit and end-to-end tests, the fault tests and every fuzz target over
# its seeds (fuzz/seed_runner.cpp), with the compiler of the build; then,
# when clang is there to build them, the libFuzzer targets over their seeds
# and a bounded number of new inputs (fuzz-runs, installing nothing more).
test:
	@scripts/install-deps test
	@$(MAKE) build-all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(if $(CAN_FUZZ),@$(MAKE) fuzz-runs FUZZ_DEPS=,@echo "test: no libFuzzer runs: $(FUZZ_CXX) cannot build them here (scripts/install-deps fuzz installs what they need)")

# Every error kind at every fault point of every operation (tests/faults/),
# and of every library call (test_library.py); `make test` runs the main
# errors only. The figures go to $(BUILD)/faults-summary.txt and
# $(BUILD)/faults-library-summary.txt.
faults:
	@scripts/install-deps test
	@$(MAKE) build-all
	KIVO_FAULTS=full KIVO_FAULT_JOBS=$(JOBS) ctest --test-dir $(BUILD) --output-on-failure -R '^faults\.'
	@cat $(BUILD)/faults-summary.txt $(BUILD)/faults-library-summary.txt

# The binary, the manual page and the completions for bash (loaded on demand
# by bash-completion under the command's name), zsh and fish; and the
# library (install-lib) with its pages in section 3, each call of a page
# also under its own name. Builds only what is out of date (configuring only
# a build directory that is not there yet) and never installs packages.
install: install-lib
	install -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(MANDIR) $(DESTDIR)$(BASHCOMPDIR) \
		$(DESTDIR)$(ZSHCOMPDIR) $(DESTDIR)$(FISHCOMPDIR) $(DESTDIR)$(MAN3DIR)
	install -m 0755 $(BUILD)/kivo $(DESTDIR)$(BINDIR)/kivo
	install -m 0644 kivo.1 $(DESTDIR)$(MANDIR)/kivo.1
	install -m 0644 completions/kivo.bash $(DESTDIR)$(BASHCOMPDIR)/kivo
	install -m 0644 completions/_kivo $(DESTDIR)$(ZSHCOMPDIR)/_kivo
	install -m 0644 completions/kivo.fish $(DESTDIR)$(FISHCOMPDIR)/kivo.fish
	install -m 0644 $(MAN3_PAGES) $(DESTDIR)$(MAN3DIR)
	@for a in $(MAN3_ALIASES); do \
		echo "ln -sf $${a#*:} $(DESTDIR)$(MAN3DIR)/$${a%%:*}"; ln -sf $${a#*:} $(DESTDIR)$(MAN3DIR)/$${a%%:*} || exit 1; \
	done

# The library alone, as a program built against it needs it: the header,
# libkivo.so.1 with its link libkivo.so, libkivo.a and kivo.pc for this
# PREFIX and LIBDIR (the Debian packages take these from here, their pages
# through debian/libkivo-dev.manpages).
install-lib: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target $(TARGETS)
	install -d $(DESTDIR)$(INCLUDEDIR) $(DESTDIR)$(LIBDIR) $(DESTDIR)$(PKGCONFIGDIR)
	install -m 0644 include/kivo.h $(DESTDIR)$(INCLUDEDIR)/kivo.h
	install -m 0644 $(BUILD)/lib/libkivo.so.1 $(DESTDIR)$(LIBDIR)/libkivo.so.1
	ln -sf libkivo.so.1 $(DESTDIR)$(LIBDIR)/libkivo.so
	install -m 0644 $(BUILD)/lib/libkivo.a $(DESTDIR)$(LIBDIR)/libkivo.a
	sed -e 's|@prefix@|$(PREFIX)|' -e 's|@libdir@|$(LIBDIR)|' -e 's|@includedir@|$(INCLUDEDIR)|' \
		-e 's|@VERSION@|$(VERSION)|' lib/kivo.pc.in >$(DESTDIR)$(PKGCONFIGDIR)/kivo.pc
	chmod 0644 $(DESTDIR)$(PKGCONFIGDIR)/kivo.pc

uninstall:
	rm -f $(DESTDIR)$(BINDIR)/kivo $(DESTDIR)$(MANDIR)/kivo.1 $(DESTDIR)$(BASHCOMPDIR)/kivo \
		$(DESTDIR)$(ZSHCOMPDIR)/_kivo $(DESTDIR)$(FISHCOMPDIR)/kivo.fish
	rm -f $(DESTDIR)$(INCLUDEDIR)/kivo.h $(DESTDIR)$(LIBDIR)/libkivo.so.1 $(DESTDIR)$(LIBDIR)/libkivo.so \
		$(DESTDIR)$(LIBDIR)/libkivo.a $(DESTDIR)$(PKGCONFIGDIR)/kivo.pc
	rm -f $(addprefix $(DESTDIR)$(MAN3DIR)/,$(notdir $(MAN3_PAGES)) $(foreach a,$(MAN3_ALIASES),$(firstword $(subst :, ,$(a)))))

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD)

# The release tarball dist/kivo-VERSION.tar.gz, the same bytes every time
# for the same files: scripts/dist says how.
dist:
	@scripts/dist dist/kivo-$(VERSION).tar.gz

# Fuzzing: libFuzzer targets under AddressSanitizer and
# UndefinedBehaviorSanitizer, one per reader (fuzz/README.md).
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX   ?= clang++
FUZZ_TIME  ?= 60
FUZZ_TARGETS ?= $(patsubst fuzz/fuzz_%.cpp,%,$(wildcard fuzz/fuzz_*.cpp))

FUZZ_DEPS = @scripts/install-deps fuzz

fuzz-build:
	$(FUZZ_DEPS)
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DKIVO_FUZZ=ON -DKIVO_TESTS=OFF -DKIVO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Each libFuzzer target over its seeds and a bounded number of new inputs
# (fuzz/CMakeLists.txt): what `make test` adds when clang is there, and what
# .ci/run always runs.
fuzz-runs: fuzz-build
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

# Whether $(FUZZ_CXX) links a libFuzzer target under both sanitizers (clang
# with its runtime libraries); only `make test` asks.
CAN_FUZZ = $(shell printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' | \
	$(FUZZ_CXX) -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - 2>/dev/null && echo yes)

# Every target for FUZZ_TIME seconds, one after the other. What a run finds
# worth keeping grows $(FUZZ_BUILD)/fuzz/corpus/NAME; a finding is written
# to $(FUZZ_BUILD)/fuzz/findings/ and stops the run. Each run's output is
# kept in $(FUZZ_BUILD)/fuzz/NAME.log; its closing figures are shown.
fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
		echo "fuzz: $$t for $(FUZZ_TIME) s"; \
		mkdir -p $(FUZZ_BUILD)/fuzz/corpus/$$t $(FUZZ_BUILD)/fuzz/findings; \
		if $(FUZZ_BUILD)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) -timeout=20 -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_BUILD)/fuzz/findings/$$t- \
			$(FUZZ_BUILD)/fuzz/corpus/$$t fuzz/corpus/$$t >$(FUZZ_BUILD)/fuzz/$$t.log 2>&1; then \
			grep -e '^stat::number_of_executed_units' -e '^stat::average_exec_per_sec' $(FUZZ_BUILD)/fuzz/$$t.log; \
		else \
			tail -n 60 $(FUZZ_BUILD)/fuzz/$$t.log; \
			echo "fuzz: $$t found something, see $(FUZZ_BUILD)/fuzz/findings/"; \
			exit 1; \
		fi; \
	done

# The whole test suite, unit and end-to-end, on a build under
# AddressSanitizer and UndefinedBehaviorSanitizer in its own directory.
# Tests that make memory run out by limiting the address space cannot run
# there: the sanitizer reserves far more address space than any such limit.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_SKIP_UNIT = ^Keyring\.ArrayThatCannotGrow$$
SANITIZE_SKIP_E2E = test_no_memory_for_the_ciphertext or test_no_memory_for_the_armor_leaves_existing_output_untouched

test-sanitize:
	@scripts/install-deps test
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE=ON -DKIVO_TESTS=ON \
		-DKIVO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	PYTEST_ADDOPTS='-k "not ($(SANITIZE_SKIP_E2E))"' \
		ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -E '$(SANITIZE_SKIP_UNIT)'

# The library's tests (tests/lib: its calls, and eight threads sharing its
# objects) on a build under ThreadSanitizer in its own directory.
TSAN_BUILD ?= build-tsan

test-tsan:
	@scripts/install-deps test
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_TSAN=ON -DKIVO_TESTS=ON \
		-DKIVO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target kivo kivo_lib_test kivo_shared
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '^lib\.'

# Every benchmark against its peer, in one table (bench/run).
bench:
	@scripts/install-deps bench
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON $(CMAKE_FLAGS)
	bench/run --build $(BUILD)
