# Convenience front end to the CMake build.
#   make demo   build, start a simulated bus and scan it
#   make test   build and run every test

BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build test demo clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

demo: build
	./tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
