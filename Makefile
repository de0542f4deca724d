# `make test` sets up a fresh Debian 12 machine, checks the formatting of changed files, builds
# with warnings as errors and runs every test.
PRESET ?= ci
JOBS ?= $(shell nproc)

FRONTEND := apps/desktop/frontend

.PHONY: all deps configure build check-format test asan tsan format clean frontend frontend-test frontend-check package demo bench

all: build

deps:
	bash scripts/install-deps

# The desktop program embeds the front end's build, so it is built first and required here.
configure: deps frontend
	cmake --preset $(PRESET) -D OVRA_FRONTEND_REQUIRED=ON

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# Formatting first: a badly formatted change fails in seconds, before the long build.
check-format: deps
	scripts/check-format

# Right after the build: the shipped texts (the front end's dist/, the programs' strings) must
# not name Windows facilities.
test: check-format build
	scripts/check-linux-words build/$(PRESET)/bin $(FRONTEND)/dist
	ctest --preset $(PRESET) -j $(JOBS)
	$(MAKE) frontend-check

# The Debian package `ovra` (build/<preset>/ovra_<version>_<arch>.deb).
package: build
	cmake --build --preset $(PRESET) --target package

# The desktop program's web front end: installs the locked packages and builds dist/.
frontend: deps
	cd $(FRONTEND) && npm ci --no-audit --no-fund && npm run build

# Unit tests, then the browser tests against the built files (Debian's chromium, headless).
frontend-test: frontend
	$(MAKE) frontend-check

# First that every locked package runs on each Node line install-deps accepts (Debian 12's is 18).
frontend-check:
	cd $(FRONTEND) && node scripts/check-engines.mjs && npm run test:unit && npm run test:e2e

# The agent's main job on this machine: test cloud, loopback printers, a private cupsd and
# `ovra-agent run` in a temporary folder; builds what it needs first.
demo: deps
	PRESET=$(PRESET) JOBS=$(JOBS) bash scripts/demo

# The agent measured on this machine (always the ci preset, an optimised build): latency to a
# loopback printer by stage and through a private cupsd beside lp, the disk's floor, throughput,
# replay, idle footprint over two rounds of load; then `ovra --tray` under Xvfb: its private
# memory with its WebKit helpers and the time a tray click takes to show the popover.
bench: deps frontend
	cmake --preset ci -D OVRA_FRONTEND_REQUIRED=ON
	cmake --build --preset ci -j $(JOBS) --target ovra-agent ovra-bench ovra-history-bench \
	  ovra ovra-desktop-bench
	build/ci/bin/ovra-bench
	build/ci/bin/ovra-history-bench
	build/ci/bin/ovra-desktop-bench

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build $(FRONTEND)/dist $(FRONTEND)/test-artifacts
