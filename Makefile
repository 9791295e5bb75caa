# Convenience front end over CMake and Ninja.
#   make run            build vornc and compile the example
#   make test           build everything and run every test
#   make test SANITIZE=1  the same with AddressSanitizer and UndefinedBehaviorSanitizer

SANITIZE ?= 0
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build/sanitize
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON
else
BUILD_DIR ?= build/release
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Release
endif
JOBS ?= $(shell nproc)

.PHONY: build run test clean

build:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/cli/vornc --text examples/hello.lua

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build
