// Screen information for the kernel proper: one graphics output is chosen
// (the console's, else the first usable one), its mode is changed when the
// command line asked for another, and the mode that is current afterwards
// is described in a 64-byte record published as a configuration table.
// Nothing here stops the boot: a request that cannot be met is reported and
// the current mode is described instead.
#include "uefi/graphics.h"

#include "lib/cstring.h"
#include "uefi/console/console.h"

__attribute__((section(".data.fixed.screen_info_table_guid"))) EFI_GUID MOVRA_SCREEN_INFO_TABLE_GUID =
    {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

namespace {

using Mode = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

constexpr int32_t PIXEL_RGB = 0;
constexpr int32_t PIXEL_BGR = 1;
constexpr int32_t PIXEL_BIT_MASK = 2;
constexpr uint8_t SCREEN_TYPE_FRAMEBUFFER = 0x70;
constexpr uint32_t KEY_WAIT_MICROSECONDS = 10000000;

int32_t format_of(const Mode* mode) { return static_cast<int32_t>(mode->PixelFormat); }
// The firmware's field is unsigned: a value with the top bit set is no
// frame-buffer format, however it reads as a signed number.
bool usable(const Mode* mode) {
  return mode->PixelFormat <= static_cast<uint32_t>(PIXEL_BIT_MASK);
}

uint8_t bits_of(const Mode* mode) {
  const EFI_PIXEL_BITMASK& m = mode->PixelInformation;
  return mode_bits_per_pixel(mode->PixelFormat, m.RedMask, m.GreenMask, m.BlueMask,
                             m.ReservedMask);
}

uint32_t lowest_bit(uint32_t mask) {
  uint32_t n = 0;
  while ((mask & 1) == 0) {
    mask >>= 1;
    ++n;
  }
  return n;
}

uint32_t highest_bit(uint32_t mask) {
  uint32_t n = 31;
  while ((mask & 0x80000000u) == 0) {
    mask <<= 1;
    --n;
  }
  return n;
}

// The record's multi-byte fields are little-endian at unaligned offsets.
void put16(uint8_t* record, uint32_t offset, uint32_t value) {
  record[offset] = static_cast<uint8_t>(value);
  record[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* record, uint32_t offset, uint32_t value) {
  put16(record, offset, value);
  put16(record, offset + 2, value >> 16);
}

// A mode's information from the firmware, freed again as soon as it is read.
class QueriedMode {
 public:
  QueriedMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t number) {
    UINTN size = 0;
    if (gop->QueryMode(gop, number, &size, &info_) != EFI_SUCCESS) info_ = nullptr;
  }
  ~QueriedMode() {
    if (info_ != nullptr) system_table->BootServices->FreePool(info_);
  }
  QueriedMode(const QueriedMode&) = delete;
  QueriedMode& operator=(const QueriedMode&) = delete;
  const Mode* get() const { return info_; }

 private:
  Mode* info_ = nullptr;
};

// The console's graphics output when one is usable, else the first usable
// one, else null. A handle whose current mode has no frame buffer is
// passed over even when it could switch to one.
EFI_GRAPHICS_OUTPUT_PROTOCOL* pick_graphics_output(const EFI_HANDLE* handles, uint32_t count,
                                                   const EFI_GUID* protocol) {
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* first = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (boot->HandleProtocol(handles[i], protocol, &interface) != EFI_SUCCESS) continue;
    auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
    // An output without a mode record describes no frame buffer.
    if (gop == nullptr || gop->Mode == nullptr || gop->Mode->Info == nullptr ||
        !usable(gop->Mode->Info))
      continue;
    void* console = nullptr;
    if (boot->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS)
      return gop;
    if (first == nullptr) first = gop;
  }
  return first;
}

uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t number) {
  const uint32_t current = gop->Mode->Mode;
  if (number == current) return current;
  if (number >= gop->Mode->MaxMode) {
    stub_print("\x01" "3ERROR: Requested mode is invalid\n");
    return current;
  }
  QueriedMode mode(gop, number);
  if (mode.get() == nullptr) {
    stub_print("\x01" "3ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!usable(mode.get())) {
    stub_print("\x01" "3ERROR: Invalid PixelFormat\n");
    return current;
  }
  return number;
}

bool matches(const Mode* mode, const video_request_record& request) {
  return mode->HorizontalResolution == request.mode_or_width &&
         mode->VerticalResolution == request.height &&
         (request.pixel_format < 0 || request.pixel_format == format_of(mode)) &&
         (request.depth == 0 || request.depth == bits_of(mode));
}

uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop,
                            const video_request_record& request) {
  const uint32_t current = gop->Mode->Mode;
  if (matches(gop->Mode->Info, request)) return current;
  for (uint32_t number = 0; number < gop->Mode->MaxMode; ++number) {
    if (number == current) continue;
    QueriedMode mode(gop, number);
    if (mode.get() == nullptr || !usable(mode.get())) continue;
    if (matches(mode.get(), request)) return number;
  }
  stub_print("\x01" "3ERROR: Couldn't find requested mode\n");
  return current;
}

// The largest area, then the most bits per pixel; ties keep the earlier
// candidate (the current mode first). Areas are compared in 64 bits so that
// no pair of 32-bit resolutions can wrap into a small one.
uint32_t largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const uint32_t current = gop->Mode->Mode;
  const Mode* info = gop->Mode->Info;
  uint32_t best = current;
  uint64_t best_area = static_cast<uint64_t>(info->HorizontalResolution) * info->VerticalResolution;
  uint8_t best_bits = bits_of(info);
  for (uint32_t number = 0; number < gop->Mode->MaxMode; ++number) {
    if (number == current) continue;
    QueriedMode mode(gop, number);
    if (mode.get() == nullptr || !usable(mode.get())) continue;
    const uint64_t area =
        static_cast<uint64_t>(mode.get()->HorizontalResolution) * mode.get()->VerticalResolution;
    const uint8_t bits = bits_of(mode.get());
    if (area < best_area) continue;
    if (area > best_area || bits > best_bits) {
      best = number;
      best_area = area;
      best_bits = bits;
    }
  }
  return best;
}

const char* format_name(int32_t format) {
  if (format == PIXEL_RGB) return "rgb";
  if (format == PIXEL_BGR) return "bgr";
  if (format == PIXEL_BIT_MASK) return "";
  if (format == 3) return "blt";
  return "xxx";
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const uint32_t current = gop->Mode->Mode;
  const uint32_t count = gop->Mode->MaxMode;
  stub_print("Available graphics modes are 0-%u\n", count - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t number = 0; number < count; ++number) {
    QueriedMode mode(gop, number);
    if (mode.get() == nullptr) continue;
    const int32_t format = format_of(mode.get());
    stub_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number, number == current ? '*' : ' ',
               usable(mode.get()) ? ' ' : '-', mode.get()->HorizontalResolution,
               mode.get()->VerticalResolution, format_name(format),
               format == PIXEL_BIT_MASK ? bits_of(mode.get()) : 0);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  const EFI_STATUS status = wait_for_key_timeout(KEY_WAIT_MICROSECONDS, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_print("\x01" "3ERROR: Unable to read key, continuing in 10 seconds\n");
    system_table->BootServices->Stall(KEY_WAIT_MICROSECONDS);
  }
}

uint32_t choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const video_request_record& request = video_request;
  switch (request.kind) {
    case VIDEO_REQUEST_MODE:
      return mode_by_number(gop, request.mode_or_width);
    case VIDEO_REQUEST_RESOLUTION:
      return mode_by_resolution(gop, request);
    case VIDEO_REQUEST_AUTO:
      return largest_mode(gop);
    case VIDEO_REQUEST_LIST:
      list_modes(gop);
      return gop->Mode->Mode;
    default:
      return gop->Mode->Mode;
  }
}

// Colour layout, depth and scan-line length of the record.
void fill_pixel_layout(uint8_t* record, const Mode* mode) {
  uint8_t layout[8];  // width, position for red, green, blue, reserved
  uint32_t depth;
  uint32_t line_length;
  const int32_t format = format_of(mode);
  if (format == PIXEL_BIT_MASK) {
    const EFI_PIXEL_BITMASK& m = mode->PixelInformation;
    mask_position_and_width(m.RedMask, &layout[1], &layout[0]);
    mask_position_and_width(m.GreenMask, &layout[3], &layout[2]);
    mask_position_and_width(m.BlueMask, &layout[5], &layout[4]);
    mask_position_and_width(m.ReservedMask, &layout[7], &layout[6]);
    depth = layout[0] + layout[2] + layout[4] + layout[6];
    line_length = mode->PixelsPerScanLine * depth / 8;
  } else {
    const uint8_t red = format == PIXEL_RGB ? 0 : 16;
    const uint8_t fixed[8] = {8, red, 8, 8, 8, static_cast<uint8_t>(16 - red), 8, 24};
    memcpy(layout, fixed, sizeof layout);
    depth = 32;
    line_length = mode->PixelsPerScanLine * 4;
  }
  put16(record, 0x16, depth);
  put16(record, 0x24, line_length);
  memcpy(record + 0x26, layout, sizeof layout);
}

void fill_record(uint8_t* record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode) {
  const Mode* info = mode->Info;
  const uint64_t base = mode->FrameBufferBase;
  const uint32_t base_high = static_cast<uint32_t>(base >> 32);
  record[0x0f] = SCREEN_TYPE_FRAMEBUFFER;
  put16(record, 0x12, info->HorizontalResolution);
  put16(record, 0x14, info->VerticalResolution);
  fill_pixel_layout(record, info);
  put32(record, 0x18, static_cast<uint32_t>(base));
  const uint32_t line_length = record[0x24] | static_cast<uint32_t>(record[0x25]) << 8;
  put32(record, 0x1c, line_length * (info->VerticalResolution & 0xffff));
  record[0x32] = 1;
  put32(record, 0x36, base_high != 0 ? 3 : 1);
  put32(record, 0x3a, base_high);
}

}  // namespace

uint8_t mode_bits_per_pixel(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                            uint32_t blue_mask, uint32_t reserved_mask) {
  if (pixel_format != static_cast<uint32_t>(PIXEL_BIT_MASK)) return 32;
  const uint32_t all = red_mask | green_mask | blue_mask | reserved_mask;
  if (all == 0) return 0;
  return static_cast<uint8_t>(highest_bit(all) - lowest_bit(all) + 1);
}

void mask_position_and_width(uint32_t mask, uint8_t* position, uint8_t* width) {
  if (mask == 0) {
    *position = 0;
    *width = 0;
    return;
  }
  *position = static_cast<uint8_t>(lowest_bit(mask));
  *width = static_cast<uint8_t>(highest_bit(mask) - *position + 1);
}

uint8_t* create_screen_info_table() {
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  void* record = nullptr;
  if (boot->AllocatePool(EfiRuntimeServicesData, SCREEN_INFO_RECORD_BYTES, &record) != EFI_SUCCESS)
    return nullptr;
  memset(record, 0, SCREEN_INFO_RECORD_BYTES);
  if (boot->InstallConfigurationTable(&MOVRA_SCREEN_INFO_TABLE_GUID, record) != EFI_SUCCESS) {
    boot->FreePool(record);
    return nullptr;
  }
  return static_cast<uint8_t*>(record);
}

void drop_screen_info_table(uint8_t* record) {
  if (record == nullptr) return;
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  boot->InstallConfigurationTable(&MOVRA_SCREEN_INFO_TABLE_GUID, nullptr);
  boot->FreePool(record);
}

EFI_STATUS configure_framebuffer(uint8_t* record, const EFI_GUID* protocol, UINTN buffer_bytes) {
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  void* buffer = nullptr;
  EFI_STATUS status = boot->AllocatePool(EfiLoaderData, buffer_bytes, &buffer);
  if (status != EFI_SUCCESS) return status;
  auto* handles = static_cast<EFI_HANDLE*>(buffer);
  UINTN returned = buffer_bytes;
  status = boot->LocateHandle(ByProtocol, protocol, nullptr, &returned, handles);
  if (status != EFI_SUCCESS) {
    boot->FreePool(buffer);
    return status;
  }
  // Never walk past the buffer, whatever size the firmware claims to have
  // filled.
  if (returned > buffer_bytes) returned = buffer_bytes;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop =
      pick_graphics_output(handles, returned / sizeof(EFI_HANDLE), protocol);
  if (gop == nullptr) {
    boot->FreePool(buffer);
    return EFI_NOT_FOUND;
  }
  const uint32_t target = choose_mode(gop);
  if (target != gop->Mode->Mode && gop->SetMode(gop, target) != EFI_SUCCESS)
    stub_print("\x01" "3ERROR: Failed to set requested mode\n");
  // The mode records are read again as they are after the switch; an output
  // left without one describes no frame buffer, as when it was chosen.
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
  if (mode == nullptr || mode->Info == nullptr) {
    boot->FreePool(buffer);
    return EFI_NOT_FOUND;
  }
  fill_record(record, mode);
  boot->FreePool(buffer);
  return EFI_SUCCESS;
}
