# `make test` sets up a fresh Debian 12 machine, checks the formatting of changed files, builds
# with warnings as errors and runs every test.
PRESET ?= ci
JOBS ?= $(shell nproc)

.PHONY: all deps configure build check-format test asan tsan format clean

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# Formatting first: a badly formatted change fails in seconds, before the long build.
check-format: deps
	scripts/check-format

test: check-format build
	ctest --preset $(PRESET) -j $(JOBS)

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
