# The two set-up commands: `make run` and `make test`. Both install what they need first.
# `make run` serves the optimised build (release preset, build-release/, on tcmalloc); `make test`
# runs every test on the sanitizer build (dev preset, build/: AddressSanitizer + UBSan).
PRESET ?= dev
BUILD_DIR := $(if $(filter release,$(PRESET)),build-release,build)

.PHONY: deps build build-release test run format clean

deps:
	bash scripts/deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build $(BUILD_DIR) -j2

# Only the programs `make run` starts.
build-release: deps
	cmake --preset release
	cmake --build build-release -j2 --target driver platform-sim driver-sim

test: build
	BUILD_DIR=$(BUILD_DIR) bash scripts/test.sh

run: build-release
	BUILD_DIR=build-release bash scripts/run.sh

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-release
