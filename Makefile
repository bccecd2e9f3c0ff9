# The two set-up commands: `make run` and `make test`. Both install what they need first.
PRESET ?= dev
BUILD_DIR := $(if $(filter release,$(PRESET)),build-release,build)

.PHONY: deps build test run format clean

deps:
	bash scripts/deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build $(BUILD_DIR) -j2

test: build
	BUILD_DIR=$(BUILD_DIR) bash scripts/test.sh

run: build
	BUILD_DIR=$(BUILD_DIR) bash scripts/run.sh

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-release
