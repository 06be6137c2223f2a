# The two commands of the README. Both install what they need first.
#   make run   - Release build, then run with config/default.toml
#   make test  - sanitizer build (ASan + UBSan), then every test
.PHONY: run test build release clean

JOBS ?= $(shell nproc)

release:
	bash scripts/setup.sh
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVANE_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: release
	./build/release/src/zelvane --config config/default.toml

test:
	bash scripts/setup.sh
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZELVANE_SANITIZE=ON -DZELVANE_WERROR=ON -DZELVANE_TESTS=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build
