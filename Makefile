# Convenience front end to the CMake build.
#   make demo       build, start a simulated bus and scan it
#   make test       build and run every test
#   make install    build, then install kortel, its manual page and its bash
#                   completion; PREFIX=/usr chooses the prefix (default: the
#                   configured one, /usr/local), DESTDIR=/some/dir stages it
#   make uninstall  remove the files of the last install (give the same DESTDIR)
#   make package    build the Debian package $(BUILD)/kortel_<version>_<arch>.deb

BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?=

.PHONY: all build test demo clean install uninstall package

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

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)$(if $(PREFIX), --prefix "$(PREFIX)")

uninstall:
	DESTDIR="$(DESTDIR)" cmake --build $(BUILD) --target uninstall

package: build
	cd $(BUILD) && cpack -G DEB
