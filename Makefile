# Two commands set a fresh Debian machine up: `make demo` and `make test`.
BUILD   ?= build
PREFIX  ?= /usr/local
DESTDIR ?=
MANDIR  ?= $(PREFIX)/share/man/man1
BASHCOMPDIR ?= $(PREFIX)/share/bash-completion/completions
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build demo test install clean fuzz fuzz-build test-sanitize faults

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)/kivo

# Also runs every fuzz target over its seeds and a bounded number of new
# inputs, when clang is there to build them.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@if command -v $(FUZZ_CXX) >/dev/null 2>&1; then \
		$(MAKE) --no-print-directory fuzz-build && \
		ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS); \
	else \
		echo "test: $(FUZZ_CXX) not found, fuzz targets not run"; \
	fi

# Every error kind at every fault point of every operation (tests/faults/);
# `make test` runs the main errors only. The figures go to
# $(BUILD)/faults-summary.txt.
faults: build
	KIVO_FAULTS=full KIVO_FAULT_JOBS=$(JOBS) ctest --test-dir $(BUILD) --output-on-failure -R '^faults\.'
	@cat $(BUILD)/faults-summary.txt

# The binary, the manual page and the bash completion (loaded on demand by
# bash-completion under the command's name).
install: build
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(MANDIR) $(DESTDIR)$(BASHCOMPDIR)
	install -m 0755 $(BUILD)/kivo $(DESTDIR)$(PREFIX)/bin/kivo
	install -m 0644 kivo.1 $(DESTDIR)$(MANDIR)/kivo.1
	install -m 0644 completions/kivo.bash $(DESTDIR)$(BASHCOMPDIR)/kivo

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SANITIZE_BUILD)

# Fuzzing: libFuzzer targets under AddressSanitizer and
# UndefinedBehaviorSanitizer, one per reader (fuzz/README.md).
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX   ?= clang++
FUZZ_TIME  ?= 60
FUZZ_TARGETS ?= $(patsubst fuzz/fuzz_%.cpp,%,$(wildcard fuzz/fuzz_*.cpp))

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DKIVO_FUZZ=ON -DKIVO_TESTS=OFF -DKIVO_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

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

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE=ON -DKIVO_BENCH=OFF
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	PYTEST_ADDOPTS='-k "not ($(SANITIZE_SKIP_E2E))"' \
		ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -E '$(SANITIZE_SKIP_UNIT)'

.PHONY: uninstall
uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/kivo $(DESTDIR)$(MANDIR)/kivo.1 $(DESTDIR)$(BASHCOMPDIR)/kivo
