# The test kernel, an ELF kernel proper for the image: one source, any size.
#   make -f tests/kernel/kernel.mk                 small and big kernels
#   make -f tests/kernel/kernel.mk size-12345      a kernel of exactly 12345 loaded bytes
# Results: build/kernels/kernel-<size>.elf and kernel-<size>.bin (its loaded bytes).
SHELL := /bin/bash
TOP := $(abspath $(dir $(lastword $(MAKEFILE_LIST)))/../..)
K := $(TOP)/build/kernels
DEPS := $(TOP)/build/deps
CROSS := arm-none-eabi-
SMALL_SIZE := 24576
BIG_SIZE := 21578428

FLAGS := -marm -march=armv4 -mlittle-endian -mfloat-abi=soft -mno-unaligned-access \
  -ffreestanding -nostdlib -Os -ffunction-sections -fdata-sections -fno-common \
  -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-stack-protector \
  -fpie -include $(TOP)/lib/hidden.h -fno-zero-initialized-in-bss \
  -Wall -Wextra -I$(TOP) -I$(TOP)/lib/fdt_env -I$(DEPS)/libfdt -MMD -MP
CXXFLAGS := $(FLAGS) -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics
FDT_INT32 := -U__INT32_TYPE__ '-D__INT32_TYPE__=int' -U__UINT32_TYPE__ '-D__UINT32_TYPE__=unsigned int'
FDT_SRC := fdt.c fdt_ro.c

OBJS := $(K)/obj/entry.o $(K)/obj/kernel.o $(K)/obj/string.o $(FDT_SRC:%.c=$(K)/obj/fdt/%.o)

.PHONY: all
all: $(K)/kernel-$(SMALL_SIZE).elf $(K)/kernel-$(BIG_SIZE).elf

size-%: $(K)/kernel-%.elf ;

$(K)/kernel-%.elf: $(K)/core.a $(TOP)/tests/kernel/kernel.ld $(TOP)/tests/kernel/mkkernel.py
	python3 $(TOP)/tests/kernel/mkkernel.py --core $(K)/core.a --size $* --out $@

$(K)/core.a: $(OBJS)
	rm -f $@ && $(CROSS)ar rcs $@ $^

$(K)/obj/entry.o: $(TOP)/tests/kernel/entry.S
	@mkdir -p $(@D)
	$(CROSS)gcc $(FLAGS) -c $< -o $@
$(K)/obj/kernel.o: $(TOP)/tests/kernel/kernel.cpp
	@mkdir -p $(@D)
	$(CROSS)g++ $(CXXFLAGS) -c $< -o $@
$(K)/obj/string.o: $(TOP)/lib/string.cpp
	@mkdir -p $(@D)
	$(CROSS)g++ $(CXXFLAGS) -c $< -o $@
# The libfdt sources come from the project's set-up step.
$(DEPS)/libfdt/%.c: | $(DEPS)/.ready ;
$(DEPS)/.ready:
	$(MAKE) -C $(TOP) setup

$(K)/obj/fdt/%.o: $(DEPS)/libfdt/%.c
	@mkdir -p $(@D)
	$(CROSS)gcc $(FLAGS) -std=gnu11 -Wno-sign-compare $(FDT_INT32) -c $< -o $@

.SECONDARY:
-include $(wildcard $(K)/obj/*.d $(K)/obj/fdt/*.d)
