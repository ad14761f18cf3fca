# Two entry points: `make run` and `make test`. Everything else is a step of those.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Tests mostly wait (sockets, X servers, timers): a whole run at -j 8 kept 1.8 cores busy on
# average, so ctest runs at least 8 at once, also on smaller machines.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 8 ] && n=8; echo $$n)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run bench fuzz clean

all: build

deps:
	@.ci/deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 600 -j $(TEST_JOBS)

run: deps
	$(MAKE) build
	@tools/run-demo.sh $(BUILD_DIR)

bench: deps
	$(MAKE) build
	@for b in $(BUILD_DIR)/bin/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR)
