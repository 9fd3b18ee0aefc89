# `make run` builds and starts the program; `make test` builds and runs every test;
# `make bench` builds and runs the load benchmark.
# All three install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Without a display, the program and the display tests run under a virtual X server.
XRUN = $(if $(DISPLAY),,xvfb-run -a -s "-screen 0 1280x1024x24")

.PHONY: setup build run test bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@mkdir -p run && cd run && $(XRUN) ../$(BUILD_DIR)/quorvane

test: build
	@cd $(BUILD_DIR) && $(XRUN) ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@$(BUILD_DIR)/bench/qv_bench

clean:
	rm -rf $(BUILD_DIR)
