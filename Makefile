# The two entry points: `make run` starts the demo application, `make test` runs every test.
# Both install what is missing, configure and build first.
BUILD_DIR ?= build

PREFIX ?= /usr/local

.PHONY: deps configure build test run install clean test-asan test-tsan

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

test: build
	@scripts/run-tests $(BUILD_DIR)

# The suite under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer, each
# in a build tree of its own. What they report inside system libraries is suppressed by the files in
# scripts/sanitizers/, each entry with its reason; anything else fails the test.
SANITIZERS := $(CURDIR)/scripts/sanitizers
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan

test-asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVIO_SANITIZE=address >/dev/null
	@cmake --build $(ASAN_DIR)
	@ASAN_OPTIONS=suppressions=$(SANITIZERS)/asan.supp:detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=40:check_initialization_order=1:strict_init_order=1 \
	  LSAN_OPTIONS=suppressions=$(SANITIZERS)/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=suppressions=$(SANITIZERS)/ubsan.supp:print_stacktrace=1:halt_on_error=1 \
	  scripts/run-tests $(ASAN_DIR)

# die_after_fork=0: the tests that fork a child of the multi-threaded test process, which then
# starts a thread of its own (the signal thread), run as the application does instead of dying.
# JSC_useGC=0: JavaScriptCore's collector stops the thread that uses the heap with a signal, which
# ThreadSanitizer delivers only inside a blocking call it judges; the waits of the libraries it
# ignores (tsan.supp) are not judged, so a thread waiting inside JavaScriptCore for the collector
# never takes the signal the collector waits for, and the window tests hung. Without the collector
# the processes keep their garbage, which a test's run can afford.
test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVIO_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_DIR)
	@TSAN_OPTIONS=suppressions=$(SANITIZERS)/tsan.supp:print_suppressions=0:second_deadlock_stack=1:history_size=4:die_after_fork=0 \
	  JSC_useGC=0 scripts/run-tests $(TSAN_DIR)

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
