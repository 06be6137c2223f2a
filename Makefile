# The two commands of the README. Both install what they need first.
#   make run   - Release build, then run with config/default.toml
#   make test  - sanitizer build (ASan + UBSan, g++) and a warnings-as-errors
#                Release build with clang, then every test; then the tests that
#                run the binary (label "process") again against a
#                ThreadSanitizer build (clang)
# And for installing it:
#   make install - cmake --install of the Release build (PREFIX, DESTDIR)
#   make deb     - the Debian package, in build/deb/
.PHONY: run test release bench install deb clean

JOBS ?= $(shell nproc)
# Several tests time real network exchanges; a few at a time keeps them honest.
TEST_JOBS ?= 8

release:
	bash scripts/setup.sh
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVANE_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: release
	./build/release/src/zelvane --config config/default.toml

test:
	bash scripts/setup.sh
	CXX=g++ cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DZELVANE_SANITIZE=ON -DZELVANE_WERROR=ON -DZELVANE_TESTS=ON
	cmake --build build/test -j $(JOBS)
	CXX=clang++ cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DZELVANE_WERROR=ON -DZELVANE_TESTS=ON -DZELVANE_BENCH=ON
	cmake --build build/clang -j $(JOBS)
	CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZELVANE_TSAN=ON -DZELVANE_WERROR=ON -DZELVANE_TESTS=ON
	cmake --build build/tsan -j $(JOBS) --target zelvane test_startup test_integration
	cd build/test && ctest --output-on-failure -j $(TEST_JOBS)
	cd build/tsan && ctest --output-on-failure -j $(TEST_JOBS) -L process

# Release build with the benchmarks and the test upstream, for bench/*.
bench:
	bash scripts/setup.sh
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVANE_TESTS=ON -DZELVANE_BENCH=ON
	cmake --build build/bench -j $(JOBS)

# Installs what `make release` built; run that first (as yourself), then this
# with the rights the prefix needs, e.g. `sudo make install`.
PREFIX ?= /usr/local
install:
	@test -f build/release/build.ninja || { echo "install: run 'make release' first" >&2; exit 1; }
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

deb:
	bash scripts/setup.sh
	JOBS=$(JOBS) bash scripts/build_deb.sh

clean:
	rm -rf build
