// The command-line tests run on the shared fake firmware, with two additions:
// every AllocatePool request size is recorded (the private copy is freed
// again, so the fake's live books no longer show it), and load options can
// be placed against a guard page.
#pragma once
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/support/fake_firmware.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/efi.h"

class cmdline_firmware : public fake::FakeFirmware {
 public:
  cmdline_firmware() {
    recorder_ = this;
    forward_ = boot()->AllocatePool;
    boot()->AllocatePool = record_pool;
  }
  ~cmdline_firmware() {
    recorder_ = nullptr;
    // Whatever the stub left (the command line) is the kernel's, not a leak
    // the fake should report; a test that cares checks pool_blocks() first.
    EXPECT_TRUE(problems().empty()) << problems().front();
  }

  std::vector<UINTN> pool_sizes;  // every request, failed ones included

  // The console text, non-ASCII units shown as '?'.
  std::string console() const {
    std::string out;
    for (char16_t c : output_text()) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }

 private:
  static EFI_STATUS record_pool(uint32_t type, UINTN size, void** buffer) {
    recorder_->pool_sizes.push_back(size);
    return recorder_->forward_(type, size, buffer);
  }
  static inline cmdline_firmware* recorder_ = nullptr;
  EFI_STATUS (*forward_)(uint32_t, UINTN, void**) = nullptr;
};

// Load options placed so that their last byte is the last readable byte of
// a page: the page after it is inaccessible, so reading one unit past
// LoadOptionsSize faults. An odd size keeps one spare byte inside the page,
// so that the units stay 2-aligned as firmware hands them over.
class guarded_options {
 public:
  guarded_options(const std::u16string& units, uint32_t size_bytes) {
    page_ = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    base_ = static_cast<uint8_t*>(map);
    EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    start_ = base_ + page_ - size_bytes - (size_bytes & 1);
    std::memcpy(start_, units.data(), std::min<size_t>(units.size() * 2, size_bytes & ~1u));
  }
  ~guarded_options() { munmap(base_, 2 * page_); }
  guarded_options(const guarded_options&) = delete;
  guarded_options& operator=(const guarded_options&) = delete;
  void* data() const { return start_; }

 private:
  uint8_t* base_;
  uint8_t* start_;
  long page_;
};
