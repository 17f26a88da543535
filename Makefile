# Entry points: make test | make demo | make bench | make fuzz (see README.md).
BUILD      ?= build
PLAIN      ?= build/plain
RELEASE    ?= build/release
FUZZBUILD  ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3
PREFIX     ?= /usr/local
DEB        ?= build/deb
# The CMake generator of a build directory: Ninja when it is installed, decided when the recipe
# runs (after `deps` has installed it on a fresh machine), and nothing for a directory configured
# before, which keeps its own (CMake refuses to switch the generator of a configured tree).
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja"))

.PHONY: all deps configure build plain-configure plain test demo install deb deb-test bench fuzz fuzz-build fuzz-smoke robust format clean

all: build

deps:
	bash scripts/install-deps.sh

# The sanitizer build (address + undefined): what the tests and the demo run.
configure: deps
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) -DBAS_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD)

# The plain build, without sanitizers or tests: it must stay warning-free and buildable.
plain-configure: deps
	cmake -S . -B $(PLAIN) $(call generator,$(PLAIN)) -DBAS_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

plain: plain-configure
	cmake --build $(PLAIN)

# Tests run one after another: several of them use fixed names (the data server's socket,
# TCP port 5001, /tmp/email). Every fuzz target first replays its seed corpus and fuzzes for a
# few seconds, so that a regression on a known input fails here too.
test: build plain fuzz-smoke
	cd $(BUILD) && ctest --output-on-failure
	$(MAKE) deb-test

# The demo runs the plain build's programs, and builds only those: a newcomer sees the programs
# work after a minute or two, not after the sanitizer build with every test suite.
DEMO_PROGRAMS = tabulon tabulon-check soapgate ttyferry rtugate alertpost dataserver-standin rtu_peer \
                bas_default_cfg bas_read_cfg

demo: plain-configure
	cmake --build $(PLAIN) --target $(DEMO_PROGRAMS)
	BUILD=$(PLAIN) bash scripts/demo.sh

# Installs the plain build under PREFIX with the Debian package's layout (cmake/install.cmake):
# programs, manual pages, the systemd unit, the lighttpd snippet, examples, the guide; DESTDIR,
# when set, is put in front of every path as usual.
install: plain
	cmake --install $(PLAIN) --prefix $(PREFIX)

# The Debian packages (gateway-tools, gateway-tools-standin) in DEB, built from debian/ with the
# version of debian/changelog.
deb: deps
	DEB=$(DEB) bash scripts/deb.sh

# Builds the packages and checks them (lintian, file lists, the lighttpd snippet with a real
# lighttpd, the systemd unit's sandbox); needs root. Part of `make test`.
deb-test: deb
	DEB=$(DEB) bash tests/deploy/deb_test.sh

bench: deps
	cmake -S . -B $(RELEASE) $(call generator,$(RELEASE)) -DBAS_TESTS=OFF -DBAS_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE)
	RELEASE=$(RELEASE) bash scripts/bench.sh

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) $(call generator,$(FUZZBUILD)) -DBAS_TESTS=OFF -DBAS_FUZZ=ON \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZBUILD)

fuzz: fuzz-build
	FUZZBUILD=$(FUZZBUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

fuzz-smoke: fuzz-build
	FUZZBUILD=$(FUZZBUILD) FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) bash scripts/fuzz.sh

# Load, fault and memcheck runs of the four programs against the plain build (several minutes;
# not part of `make test`). Figures go to docs/robustness.md.
robust: plain
	PLAIN=$(PLAIN) bash scripts/robust.sh

format:
	git ls-files '*.cpp' '*.h' | xargs -r clang-format -i

clean:
	rm -rf build
