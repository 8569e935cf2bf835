# Thin driver. The image build lives here (cross toolchain); host unit tests
# and QEMU system tests are CMake/CTest under build/host.
#
#   make setup                          packages and dependency sources
#   make image KERNEL=f OUT=img [KERNEL_BSS=n]   image around your kernel proper
#   make demo                           boot the bundled test kernel under QEMU
#   make test                           every test
#   make fuzz [FUZZ_SECONDS=n]          each fuzz target for n seconds (default 120)
SHELL := /bin/bash
TOP := $(abspath .)
B := $(TOP)/build
T := $(B)/target
DEPS := $(B)/deps
CROSS := arm-none-eabi-

# Code of both subsystems runs on ARMv4 to ARMv7; later instructions stay in
# the assembly routines that need them.
ARCH_FLAGS := -marm -march=armv4 -mlittle-endian -mfloat-abi=soft -mno-unaligned-access
BASE_FLAGS := $(ARCH_FLAGS) -ffreestanding -nostdlib -Os -ffunction-sections -fdata-sections \
  -fno-common -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-stack-protector \
  -Wall -Wextra -I$(TOP) -MMD -MP
CXX_FLAGS := -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
# Regime 1: start-up compiled code and the XZ decoder reach their globals
# through the 10-word table that the start-up code corrects.
GOT_FLAGS := -fpic
# Regime 2: everything else never uses that table; hidden visibility makes
# every access PC-relative. Zero-valued globals stay in .data so that the
# start-up code's clearing cannot touch them.
NOGOT_FLAGS := -fpie -include $(TOP)/lib/hidden.h -fno-zero-initialized-in-bss

GOT_CXX_SRC := $(filter-out startup/ram_start.cpp,$(wildcard startup/*.cpp))
NOGOT_CXX_SRC := startup/ram_start.cpp $(wildcard lib/*.cpp uefi/*.cpp uefi/*/*.cpp)
ASM_SRC := $(wildcard startup/*.S startup/*/*.S lib/*.S image/*.S)
XZ_SRC := xz_dec_stream.c xz_dec_lzma2.c xz_dec_bcj.c
# This libfdt copy declares one function with int and defines it with
# int32_t; give it the 32-bit int it was written against (same ABI here).
FDT_INT32 := -U__INT32_TYPE__ '-D__INT32_TYPE__=int' -U__UINT32_TYPE__ '-D__UINT32_TYPE__=unsigned int'
FDT_SRC := fdt.c fdt_ro.c fdt_rw.c fdt_sw.c fdt_wip.c fdt_empty_tree.c fdt_addresses.c

OBJS := $(GOT_CXX_SRC:%.cpp=$(T)/obj/%.o) $(NOGOT_CXX_SRC:%.cpp=$(T)/obj/%.o) \
  $(ASM_SRC:%.S=$(T)/obj/%.o) $(XZ_SRC:%.c=$(T)/obj/xz/%.o) $(FDT_SRC:%.c=$(T)/obj/libfdt/%.o)

.PHONY: all setup objects image demo test host-test system-test testkernel bench clean fuzz fuzz-build
all: objects testkernel

setup: $(DEPS)/.ready
$(DEPS)/.ready: tools/setup.sh
	bash tools/setup.sh
	touch $@

objects: $(T)/bootstage.a
$(T)/bootstage.a: $(OBJS)
	rm -f $@ && $(CROSS)ar rcs $@ $^

$(T)/obj/startup/ram_start.o: startup/ram_start.cpp | setup
	@mkdir -p $(@D)
	$(CROSS)g++ $(BASE_FLAGS) $(CXX_FLAGS) $(NOGOT_FLAGS) -I$(DEPS)/libfdt -Ilib/fdt_env -c $< -o $@
$(GOT_CXX_SRC:%.cpp=$(T)/obj/%.o): $(T)/obj/%.o: %.cpp | setup
	@mkdir -p $(@D)
	$(CROSS)g++ $(BASE_FLAGS) $(CXX_FLAGS) $(GOT_FLAGS) -Istartup -I$(DEPS)/xz -c $< -o $@
$(filter-out $(T)/obj/startup/ram_start.o,$(NOGOT_CXX_SRC:%.cpp=$(T)/obj/%.o)): $(T)/obj/%.o: %.cpp | setup
	@mkdir -p $(@D)
	$(CROSS)g++ $(BASE_FLAGS) $(CXX_FLAGS) $(NOGOT_FLAGS) -I$(DEPS)/libfdt -Ilib/fdt_env -c $< -o $@
$(T)/obj/%.o: %.S
	@mkdir -p $(@D)
	$(CROSS)gcc $(BASE_FLAGS) -c $< -o $@
# The XZ decoder executes about 95 % of a boot's instructions, so its objects
# are compiled for speed where that was measured to pay (make bench; the
# README gives the figures): the LZMA2 decoder at -O3, the branch converter's
# word loop unrolled; the stream parser gains nothing and stays small. The
# later -O overrides the image's -Os; ARMv4 code and the table regime stay.
XZ_OPT_xz_dec_stream :=
XZ_OPT_xz_dec_lzma2 := -O3
XZ_OPT_xz_dec_bcj := -O2 -funroll-loops
# The Makefile is a prerequisite so that a change of these options rebuilds.
$(T)/obj/xz/%.o: $(DEPS)/xz/%.c Makefile | setup
	@mkdir -p $(@D)
	$(CROSS)gcc $(BASE_FLAGS) $(XZ_OPT_$*) -std=gnu11 $(GOT_FLAGS) -Istartup -I$(DEPS)/xz -Wno-implicit-fallthrough -c $< -o $@
$(T)/obj/libfdt/%.o: $(DEPS)/libfdt/%.c | setup
	@mkdir -p $(@D)
	$(CROSS)gcc $(BASE_FLAGS) -std=gnu11 $(NOGOT_FLAGS) -Ilib/fdt_env -I$(DEPS)/libfdt -Wno-sign-compare $(FDT_INT32) -c $< -o $@

-include $(shell find $(T)/obj -name '*.d' 2>/dev/null)

# The image around any kernel proper: an ELF (its loadable bytes; the
# zero-initialised size is its memory image's end minus its file image's
# end) or a raw binary with KERNEL_BSS given.
image: objects
	@test -n "$(KERNEL)" -a -n "$(OUT)" || { echo "usage: make image KERNEL=<file> OUT=<image> [KERNEL_BSS=<bytes>]"; exit 2; }
	@python3 tools/mkimage.py --kernel "$(KERNEL)" --out "$(OUT)" $(if $(KERNEL_BSS),--bss $(KERNEL_BSS)) \
	  --objects $(T)/bootstage.a --script image/image.ld

testkernel:
	@if [ -f tests/kernel/kernel.mk ]; then $(MAKE) -f tests/kernel/kernel.mk; fi

demo: setup all
	python3 tools/demo.py

host-test: setup all
	cmake -S . -B $(B)/host -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(B)/host -j$$(nproc)

# The fuzz targets build with clang in a tree of their own; the host
# tests' CTest replays their seeds and regression inputs.
fuzz-build: setup
	cmake -S tests/fuzz -B $(B)/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build $(B)/fuzz -j$$(nproc)

FUZZ_SECONDS ?= 120
fuzz: fuzz-build
	bash tests/fuzz/run.sh $(B)/fuzz $(FUZZ_SECONDS)

test: host-test fuzz-build
	cd $(B)/host && ctest --output-on-failure -j$$(nproc)

bench: setup all
	python3 bench/run.py

clean:
	rm -rf $(T) $(B)/host $(B)/images $(B)/fuzz
