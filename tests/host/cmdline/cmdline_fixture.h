// Just enough firmware for the command-line tests: pool allocation with
// books and a failure switch, and a console that records what it is given.
#pragma once
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/efi.h"

struct cmdline_firmware {
  static cmdline_firmware* current;

  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  std::map<void*, std::pair<uint32_t, UINTN>> live_pool;  // buffer -> (type, size)
  std::vector<UINTN> pool_sizes;                          // every request, in order
  int frees = 0;
  int bad_frees = 0;
  EFI_STATUS fail_pool = EFI_SUCCESS;  // returned by every AllocatePool when set
  std::u16string console;              // all OutputString text, concatenated

  cmdline_firmware() {
    current = this;
    st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st.BootServices = &bs;
    st.ConOut = &con_out;
    bs.AllocatePool = allocate_pool;
    bs.FreePool = free_pool;
    con_out.OutputString = output_string;
    system_table = &st;
  }
  ~cmdline_firmware() {
    for (auto& [p, info] : live_pool) std::free(p);
    system_table = nullptr;
    current = nullptr;
  }

  static EFI_STATUS allocate_pool(uint32_t type, UINTN size, void** buffer) {
    auto* f = current;
    f->pool_sizes.push_back(size);
    if (f->fail_pool != EFI_SUCCESS) return f->fail_pool;
    void* p = std::malloc(size ? size : 1);
    f->live_pool[p] = {type, size};
    *buffer = p;
    return EFI_SUCCESS;
  }
  static EFI_STATUS free_pool(void* buffer) {
    auto* f = current;
    auto it = f->live_pool.find(buffer);
    if (it == f->live_pool.end()) {
      ++f->bad_frees;
      return EFI_INVALID_PARAMETER;
    }
    std::free(buffer);
    f->live_pool.erase(it);
    ++f->frees;
    return EFI_SUCCESS;
  }
  static EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const char16_t* s) {
    current->console += s;
    return EFI_SUCCESS;
  }

  // The console text as bytes, for comparison with ASCII messages.
  std::string console_ascii() const {
    std::string out;
    for (char16_t c : console) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }
};

// Load options placed so that their last byte is the last readable byte of
// a page: the page after it is inaccessible, so reading one unit past
// LoadOptionsSize faults. An odd size keeps one spare byte inside the page,
// so that the units stay 2-aligned as firmware hands them over.
class guarded_options {
 public:
  guarded_options(const std::u16string& units, uint32_t size_bytes) {
    long page = sysconf(_SC_PAGESIZE);
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    mprotect(base_ + page, page, PROT_NONE);
    page_ = page;
    start_ = base_ + page - size_bytes - (size_bytes & 1);
    std::memcpy(start_, units.data(), std::min<size_t>(units.size() * 2, size_bytes & ~1u));
  }
  ~guarded_options() { munmap(base_, 2 * page_); }
  void* data() const { return start_; }

 private:
  uint8_t* base_;
  uint8_t* start_;
  long page_;
};
