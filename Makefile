# Two commands set a fresh Debian machine up: `make demo` and `make test`.
BUILD   ?= build
PREFIX  ?= /usr/local
DESTDIR ?=
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build demo test install clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)/kivo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

install: build
	install -d $(DESTDIR)$(PREFIX)/bin
	install -m 0755 $(BUILD)/kivo $(DESTDIR)$(PREFIX)/bin/kivo

clean:
	rm -rf $(BUILD)

# Owned by later work: sanitizer suite, fuzzing, removal of an installation.
.PHONY: uninstall
uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/kivo
