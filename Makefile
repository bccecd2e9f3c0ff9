# The two set-up commands: `make run` and `make test`. Both install what they need first.
# `make run` serves the optimised build (release preset, build-release/, on tcmalloc); `make test`
# runs every test on the sanitizer build (dev preset, build/: AddressSanitizer + UBSan).
PRESET ?= dev
BUILD_DIR := $(if $(filter release,$(PRESET)),build-release,build)
# Compile jobs: one per core this process may use, as far as memory allows (a unity batch of the
# sanitizer build takes up to about 2 GB). `make test JOBS=4` overrides it.
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/^MemAvailable:/ {print int($$2 / 2097152)}' /proc/meminfo); \
          [ "$${m:-1}" -ge 1 ] || m=1; echo $$(( n < m ? n : m )))

.PHONY: deps build build-release test run format clean

deps:
	bash scripts/deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build $(BUILD_DIR) -j$(JOBS)

# Only the programs `make run` starts.
build-release: deps
	cmake --preset release
	cmake --build build-release -j$(JOBS) --target driver platform-sim driver-sim

test: build
	BUILD_DIR=$(BUILD_DIR) bash scripts/test.sh

run: build-release
	BUILD_DIR=build-release bash scripts/run.sh

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-release
