// A graphics output for the tests: a list of modes, the current one, and
// scripted failures of QueryMode and SetMode. QueryMode hands out pool
// blocks of the fake firmware, so one the stub does not free shows as a
// leftover block and a double free as a problem.
#pragma once
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tests/host/support/fake_firmware.h"
#include "uefi/efi.h"

namespace gfx {

using Mode = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

inline Mode rgb(uint32_t width, uint32_t height, uint32_t stride = 0, uint32_t format = 0) {
  Mode m{};
  m.HorizontalResolution = width;
  m.VerticalResolution = height;
  m.PixelFormat = format;
  m.PixelsPerScanLine = stride != 0 ? stride : width;
  return m;
}

inline Mode bgr(uint32_t width, uint32_t height, uint32_t stride = 0) {
  return rgb(width, height, stride, 1);
}

inline Mode blt(uint32_t width, uint32_t height) { return rgb(width, height, 0, 3); }

inline Mode bitmask(uint32_t width, uint32_t height, uint32_t red, uint32_t green, uint32_t blue,
                    uint32_t reserved, uint32_t stride = 0) {
  Mode m = rgb(width, height, stride, 2);
  m.PixelInformation = {red, green, blue, reserved};
  return m;
}

struct FakeGop {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};  // first: the stub's pointer is this object's
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  Mode current_info{};
  std::vector<Mode> modes;
  std::set<uint32_t> failing_queries;
  std::set<uint32_t> null_records;  // QueryMode succeeds but hands out no record
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  std::vector<uint32_t> queries;    // every QueryMode, in order
  std::vector<uint32_t> set_modes;  // every SetMode, in order

  FakeGop(std::vector<Mode> list, uint32_t current, uint64_t frame_buffer = 0x80000000u)
      : modes(std::move(list)) {
    protocol.QueryMode = query_mode;
    protocol.SetMode = set_mode;
    protocol.Mode = &mode;
    mode.MaxMode = static_cast<uint32_t>(modes.size());
    mode.SizeOfInfo = sizeof(Mode);
    mode.FrameBufferBase = frame_buffer;
    select(current);
  }
  FakeGop(const FakeGop&) = delete;
  FakeGop& operator=(const FakeGop&) = delete;

  void select(uint32_t number) {
    mode.Mode = number;
    current_info = modes.at(number);
    mode.Info = &current_info;
    mode.FrameBufferSize = current_info.PixelsPerScanLine * current_info.VerticalResolution * 4;
  }

  static FakeGop* of(EFI_GRAPHICS_OUTPUT_PROTOCOL* self) { return reinterpret_cast<FakeGop*>(self); }

  static EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t number, UINTN* size,
                               Mode** info) {
    FakeGop* gop = of(self);
    gop->queries.push_back(number);
    if (size == nullptr || info == nullptr || number >= gop->modes.size())
      return EFI_INVALID_PARAMETER;
    if (gop->failing_queries.count(number) != 0) return EFI_DEVICE_ERROR;
    if (gop->null_records.count(number) != 0) {
      *info = nullptr;
      *size = 0;
      return EFI_SUCCESS;
    }
    void* block = nullptr;
    const EFI_STATUS status =
        fake::FakeFirmware::current()->allocate_pool(EfiBootServicesData, sizeof(Mode), &block);
    if (status != EFI_SUCCESS) return status;
    *static_cast<Mode*>(block) = gop->modes[number];
    *info = static_cast<Mode*>(block);
    *size = sizeof(Mode);
    return EFI_SUCCESS;
  }

  static EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t number) {
    FakeGop* gop = of(self);
    gop->set_modes.push_back(number);
    if (gop->set_mode_status != EFI_SUCCESS) return gop->set_mode_status;
    if (number >= gop->modes.size()) return EFI_UNSUPPORTED;
    gop->select(number);
    return EFI_SUCCESS;
  }
};

}  // namespace gfx
