# The two entry points: `make run` starts the demo application, `make test` runs every test.
# Both install what is missing, configure and build first.
BUILD_DIR ?= build

PREFIX ?= /usr/local

.PHONY: deps configure build test run install clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

test: build
	@scripts/run-tests $(BUILD_DIR)

# Builds only the demo application, the local update service it talks to, the demo's signed
# update (made with a demo key generated now), and what they link.
run: configure
	@cmake --build $(BUILD_DIR) --target halvio-demo update-server demo-update
	@scripts/run-demo $(BUILD_DIR)

# Installs the demo application, stripped, into PREFIX (make install PREFIX=$HOME/.local).
install: configure
	@cmake --build $(BUILD_DIR) --target halvio-demo demo-update
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX) --strip

clean:
	rm -rf $(BUILD_DIR)
