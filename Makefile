# `make run` builds and starts the program; `make test` builds and runs every test;
# `make bench` builds and runs the load benchmark.
# `make test-asan` runs every test under AddressSanitizer + UndefinedBehaviorSanitizer,
# `make test-tsan` the threaded suites under ThreadSanitizer, each in its own build folder.
# `make fuzz` runs each fuzz target for FUZZ_SECONDS (build-fuzz/, clang).
# All of them install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Without a display, the program and the display tests run under a virtual X server.
XRUN = $(if $(DISPLAY),,xvfb-run -a -s "-screen 0 1280x1024x24")

.PHONY: setup build run test bench clean test-asan test-tsan fuzz format-check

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

# Sanitizer builds: -O1 with line tables keeps them quick to build and run yet readable.
SAN_FLAGS_asan = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
SAN_FLAGS_tsan = -fsanitize=thread
san_configure = cmake -S . -B build-$(1) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
	-DCMAKE_C_FLAGS="$(SAN_FLAGS_$(1))" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS_$(1))" \
	-DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS_$(1))" -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS_$(1))" >/dev/null
# Leaks inside the desktop libraries (named in the file) are theirs; every other report fails.
export LSAN_OPTIONS = suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS = print_stacktrace=1
export TSAN_OPTIONS = second_deadlock_stack=1
# The suites whose code runs on several threads, as far as they exist yet.
TSAN_SUITES = $(foreach d,net resolver proxy mapper access core registry ui,$(if $(wildcard tests/$(d)/CMakeLists.txt),$(d)_tests))

test-asan: setup
	@$(call san_configure,asan)
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && $(XRUN) ctest --output-on-failure -j $(JOBS) --timeout 300

test-tsan: setup
	@$(call san_configure,tsan)
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_SUITES)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 300 \
		-L '^($(subst $() ,|,$(strip $(TSAN_SUITES))))$$'

# Each target starts from its seeds in fuzz/corpus/<name> and keeps what it finds in
# build-fuzz/corpus/<name>; a crash leaves its input in build-fuzz/artifacts.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = socks http dns $(if $(wildcard src/registry/IniFile.cpp),settings)
FUZZ_FLAGS = -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer

fuzz:
	@bash scripts/setup.sh clang libclang-rt-14-dev
	@cmake -S . -B build-fuzz -G Ninja -DQV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
		-DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@mkdir -p build-fuzz/artifacts
	@for t in $(FUZZ_TARGETS); do \
		mkdir -p build-fuzz/corpus/$$t; \
		log=build-fuzz/fuzz_$$t.log; \
		build-fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=32768 -timeout=10 \
			-print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/$$t- \
			build-fuzz/corpus/$$t fuzz/corpus/$$t >$$log 2>&1 || { tail -60 $$log; exit 1; }; \
		echo "fuzz_$$t: $$(grep -o 'number_of_executed_units: [0-9]*' $$log | grep -o '[0-9]*') runs, no crash"; \
	done

# The C++ sources as the repo's .clang-format lays them out.
format-check:
	@bash scripts/setup.sh clang-format
	@bash scripts/check-format.sh

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
