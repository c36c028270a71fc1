# Entry points for people and CI. Every target installs what it needs first.
BUILD   ?= build/default
JOBS    ?= $(shell nproc)
WERROR  := $(if $(filter true,$(CI)),ON,OFF)

.PHONY: all bootstrap configure build test run bench soak clean

all: build

bootstrap:
	@bash scripts/bootstrap

configure: bootstrap
	@cmake --preset default -DOSTREL_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The time limit of an entry without one of its own only catches a hang: the
# longest entries take about half a minute on a quiet machine and five minutes
# when the suite is pinned to two cores of a busy machine (scripts/check-busy).
test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900

# The benchmark driver: every benchmark under bench/ against its reference
# (it runs hash_bench itself), ending with one table of ratios.
bench: build
	@$(BUILD)/bench/ostrel_bench

# The randomized convergence test of the sync pass over thousands of seeds
# (OSTREL_SYNC_SEEDS and OSTREL_SYNC_SEED_BASE choose them, shared out over the
# test's four quarters, one after the other here); a failure names its seed.
soak: build
	@OSTREL_SYNC_SEEDS=$${OSTREL_SYNC_SEEDS:-5000} $(BUILD)/tests/integration/engine/test_engine_integration \
	  --gtest_filter='Convergence*'

# The program on a demo folder, against the local test server unless a server
# is named (make run SERVER=https://... with OSTREL_LOGIN and OSTREL_PASSWORD).
# The demo is kept from one run to the next; make run FRESH=1 starts it afresh.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target ostrel-desktop ostrel-test-server
	@FRESH=$(FRESH) bash scripts/run-demo $(BUILD) $(SERVER)

clean:
	rm -rf build
