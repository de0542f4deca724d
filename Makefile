# `make test` sets up a fresh Debian 12 machine, builds with warnings as errors and runs every test.
PRESET ?= ci
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test asan format clean

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

asan:
	$(MAKE) test PRESET=asan

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
