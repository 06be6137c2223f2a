# The two commands of the README. Both install what they need first.
#   make run   - Release build, then run with config/default.toml
#   make test  - sanitizer build (ASan + UBSan, g++) and a warnings-as-errors
#                Release build with clang, then every test; then the tests that
#                run the binary (label "process") again against a
#                ThreadSanitizer build (clang); clang-tidy (make lint) runs
#                after the builds
# And for installing it:
#   make install - cmake --install of the Release build (PREFIX, DESTDIR)
#   make deb     - the Debian package, in build/deb/
# And for finding faults:
#   make lint    - clang-tidy with the checks of .clang-tidy over src/; any
#                  finding fails
#   make fuzz    - every libFuzzer target for FUZZ_SECONDS each (clang),
#                  from its seed corpus in fuzz/corpus/
# And for the browsers:
#   make browser-test - Chromium and Firefox ESR, headless, each in its strict
#                  DoH mode, resolve a name through the DoH front over TLS and
#                  load a page by it (the sanitizer build; a browser that is
#                  not installed is skipped). Slow, so not part of make test.
#                  Chromium also draws the status page for a minute and a half
#                  and saves build/test/tests/interop/status-page.png.
# The builds are the presets of CMakePresets.json, one folder each in build/.
.PHONY: run test lint release bench fuzz browser-test install deb clean

JOBS ?= $(shell nproc)
# Several tests time real network exchanges; a few at a time keeps them honest.
# The test presets run 8 at a time as well, for ctest --preset by hand.
TEST_JOBS ?= 8
# The tsan test preset runs the tests labelled "process" and leaves out
# Startup.SignalRightAfterListeningStopsInOrder (the ASan build runs it as usual):
# ThreadSanitizer defers a signal that arrives while the thread runs
# instrumented code, and a SIGTERM sent the instant "listening" is read
# (while the main thread is still busy) is then sometimes never delivered
# (about 1 run in 15). The other builds have no such deferral.

release:
	bash scripts/setup.sh build
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: release
	./build/release/src/zelvane --config config/default.toml

test:
	bash scripts/setup.sh test
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	bash scripts/lint.sh build/clang $(JOBS)
	ctest --preset test -j $(TEST_JOBS)
	ctest --preset tsan -j $(TEST_JOBS)

# clang-tidy over every unit of src/, from the clang build's compile commands
# (nothing needs building first). It is part of make test: the whole of src/
# takes about 4.5 CPU-minutes (measured: user+sys), so 2 to 3 minutes on a
# 2-core machine, small beside the builds.
lint:
	bash scripts/setup.sh lint
	cmake --preset clang
	bash scripts/lint.sh build/clang $(JOBS)

# Release build with the benchmarks and the test upstream, for bench/*.
bench:
	bash scripts/setup.sh bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)

# libFuzzer builds of every target in fuzz/targets.cmake, each run in turn.
FUZZ_SECONDS ?= 60
fuzz:
	bash scripts/setup.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

# The test build's binary and browser check only; ctest --preset browser runs
# the cases labelled "browser", which the other presets leave out.
browser-test:
	bash scripts/setup.sh browser
	cmake --preset test
	cmake --build --preset browser -j $(JOBS)
	ctest --preset browser

# Installs what `make release` built; run that first (as yourself), then this
# with the rights the prefix needs, e.g. `sudo make install`.
PREFIX ?= /usr/local
install:
	@test -f build/release/build.ninja || { echo "install: run 'make release' first" >&2; exit 1; }
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

deb:
	bash scripts/setup.sh deb
	JOBS=$(JOBS) bash scripts/build_deb.sh

clean:
	rm -rf build
