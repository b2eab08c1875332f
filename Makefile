# Two commands set a fresh Debian machine up: `make demo` and `make test`.
BUILD   ?= build
PREFIX  ?= /usr/local
DESTDIR ?=
MANDIR  ?= $(PREFIX)/share/man/man1
BASHCOMPDIR ?= $(PREFIX)/share/bash-completion/completions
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

# The binary, the manual page and the bash completion (loaded on demand by
# bash-completion under the command's name).
install: build
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(MANDIR) $(DESTDIR)$(BASHCOMPDIR)
	install -m 0755 $(BUILD)/kivo $(DESTDIR)$(PREFIX)/bin/kivo
	install -m 0644 kivo.1 $(DESTDIR)$(MANDIR)/kivo.1
	install -m 0644 completions/kivo.bash $(DESTDIR)$(BASHCOMPDIR)/kivo

clean:
	rm -rf $(BUILD)

# Owned by later work: sanitizer suite, fuzzing.
.PHONY: uninstall
uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/kivo $(DESTDIR)$(MANDIR)/kivo.1 $(DESTDIR)$(BASHCOMPDIR)/kivo
