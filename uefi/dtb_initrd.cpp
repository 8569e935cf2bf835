// Device-tree files named in the load options, read from the image's own
// volume, and the initial ramdisk offered through LoadFile2 on a fixed
// vendor media path.
#include "uefi/dtb_initrd.h"

#include "lib/cstring.h"
#include "uefi/console/console.h"
#include "uefi/memory.h"

namespace {

EFI_BOOT_SERVICES* boot() { return system_table->BootServices; }

// The largest byte count whose whole pages still fit in 32-bit space.
constexpr uint32_t LARGEST_RUN_BYTES = 0xfffff000u;

// Whole pages in bytes; 0 stays 0. Callers keep bytes at or below
// LARGEST_RUN_BYTES, where this cannot wrap.
constexpr uint32_t page_rounded(uint32_t bytes) {
  return ((bytes - 1) | (EFI_PAGE_SIZE - 1)) + 1;
}

// Load options come from the firmware as bytes; reading them bytewise keeps
// an oddly placed buffer from faulting on processors without unaligned loads.
uint16_t unit_at(const uint8_t* options, uint32_t index) {
  return static_cast<uint16_t>(options[2 * index] | (options[2 * index + 1] << 8));
}

// GetInfo's answer and, before that, the name to open, in one record.
struct file_info_buffer {
  EFI_FILE_INFO head;
  char16_t name[OPTION_FILE_NAME_UNITS + 1];
};
static_assert(sizeof(file_info_buffer) == FILE_INFO_BUFFER_BYTES);
static_assert(offsetof(file_info_buffer, name) == EFI_FILE_INFO_NAME_OFFSET);

// The vendor media node and the end node; LoadFile receives what remains of
// this path once LocateDevicePath has matched the vendor node.
struct initrd_media_path {
  EFI_VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_media_path) == 24);

constexpr initrd_media_path initrd_device_path = {
    {{EFI_DEVICE_PATH_TYPE_MEDIA, EFI_DEVICE_PATH_SUBTYPE_MEDIA_VENDOR, {20, 0}},
     {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc,
      0x68}},
    {EFI_DEVICE_PATH_TYPE_END, EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE, {4, 0}}};

void* as_pointer(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// Pages for a run of `bytes`, below the soft limit first when that is the
// lower one, falling back to the hard limit only when the soft one is full.
EFI_STATUS allocate_run(uint32_t bytes, uint32_t soft_limit, uint32_t hard_limit,
                        uint32_t* address) {
  if (soft_limit < hard_limit) {
    const EFI_STATUS status = allocate_pages_below(bytes, address, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return allocate_pages_below(bytes, address, hard_limit);
}

}  // namespace

void adjust_load_options(void** /*options*/, uint32_t* /*options_bytes*/) {}

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char16_t* prefix,
                             uint32_t prefix_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t* address_out, uint32_t* size_out) {
  if (address_out == nullptr || size_out == nullptr) return EFI_INVALID_PARAMETER;

  void* options = loaded_image->LoadOptions;
  uint32_t options_bytes = loaded_image->LoadOptionsSize;
  adjust_load_options(&options, &options_bytes);
  const uint8_t* units = static_cast<const uint8_t*>(options);
  const uint32_t prefix_units = prefix_bytes / 2;

  // The search goes on from `position` over `remaining` units: a name ends
  // at a NUL or line feed but the options do not.
  uint32_t position = 0;
  uint32_t remaining = units != nullptr ? options_bytes / 2 : 0;
  uint32_t buffer = 0, total = 0;
  EFI_FILE_PROTOCOL* volume = nullptr;
  file_info_buffer info;

  for (;;) {
    uint32_t k = 0;
    while (k + prefix_units < remaining &&
           memcmp(units + 2 * (position + k), prefix, prefix_bytes) != 0)
      ++k;
    if (k + prefix_units >= remaining) break;

    uint32_t i = k + prefix_units;
    while (i < remaining && (unit_at(units, position + i) == u'\\' ||
                             unit_at(units, position + i) == u'/'))
      ++i;
    uint32_t length = 0;
    while (length < OPTION_FILE_NAME_UNITS && i < remaining) {
      const char16_t unit = unit_at(units, position + i);
      ++i;
      if (unit == 0 || unit == u' ' || unit == u'\n') break;
      info.name[length++] = unit == u'/' ? u'\\' : unit;
    }
    info.name[length] = 0;
    position += i;
    remaining -= i;

    EFI_STATUS status;
    if (volume == nullptr) {
      void* file_system = nullptr;
      status = boot()->HandleProtocol(loaded_image->DeviceHandle,
                                      &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
      // An interface of null is no file system, as if the handle had none.
      if (status == EFI_SUCCESS && file_system == nullptr) status = EFI_UNSUPPORTED;
      if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to handle fs_proto\n");
        return status;
      }
      auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(file_system);
      status = fs->OpenVolume(fs, &volume);
      if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to open volume\n");
        return status;
      }
    }

    EFI_FILE_PROTOCOL* file = nullptr;
    status = volume->Open(volume, &file, info.name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
      stub_print("\x01" "3ERROR: Failed to open file: %ls\n", info.name);
      volume->Close(volume);
      release_pages(total, buffer);
      return status;
    }

    // Once the file is open every failure leaves the same way: the file and
    // the volume closed, the run of pages given back.
    auto close_and_fail = [&](const char* message, EFI_STATUS why, uint32_t run_bytes) {
      stub_print(message);
      file->Close(file);
      volume->Close(volume);
      release_pages(run_bytes, buffer);
      return why;
    };

    UINTN info_bytes = sizeof info;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_bytes, &info);
    if (status != EFI_SUCCESS)
      return close_and_fail("\x01" "3ERROR: Failed to get file info\n", status, total);

    // Read on a directory yields its entries, which firmware writes with
    // its own alignment, not the file bytes asked for: no tree is there.
    if (info.head.Attribute & EFI_FILE_DIRECTORY)
      return close_and_fail("\x01" "3ERROR: Failed to read file\n", EFI_UNSUPPORTED, total);

    // The sum is taken in 64 bits: a run of more than 32-bit space (or a
    // file size above it) would wrap and leave the run shorter than the
    // bytes read into it.
    const uint64_t wanted = uint64_t{total} + info.head.FileSize;
    const uint32_t file_size = static_cast<uint32_t>(info.head.FileSize);
    const uint32_t new_total = static_cast<uint32_t>(wanted);
    if (wanted > LARGEST_RUN_BYTES) {
      status = EFI_OUT_OF_RESOURCES;
    } else if (page_rounded(new_total) > page_rounded(total)) {
      uint32_t grown = 0;
      status = allocate_run(new_total, soft_limit, hard_limit, &grown);
      if (status == EFI_SUCCESS) {
        if (total != 0) {
          memcpy(as_pointer(grown), as_pointer(buffer), total);
          release_pages(total, buffer);
        }
        buffer = grown;
      }
    }
    if (status != EFI_SUCCESS)
      return close_and_fail("\x01" "3ERROR: Failed to allocate memory for files\n", status, total);

    uint8_t* destination = static_cast<uint8_t*>(as_pointer(buffer + total));
    uint32_t missing = file_size;
    while (missing != 0) {
      UINTN count = missing;
      status = file->Read(file, &count, destination);
      // A read that delivers nothing would repeat for ever, and one that
      // claims more than was asked would run past the pages: both end the
      // load as a failed read.
      if (status == EFI_SUCCESS && (count == 0 || count > missing)) status = EFI_LOAD_ERROR;
      if (status != EFI_SUCCESS)
        return close_and_fail("\x01" "3ERROR: Failed to read file\n", status, new_total);
      destination += count;
      missing -= count;
    }
    file->Close(file);
    total = new_total;
  }

  *address_out = buffer;
  *size_out = total;
  if (volume != nullptr) volume->Close(volume);
  return EFI_SUCCESS;
}

EFI_STATUS load_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL* /*loaded_image*/,
                                       uint32_t* address_out, uint32_t* size_out,
                                       uint32_t /*soft_limit*/, uint32_t hard_limit,
                                       uint32_t* allocated_out) {
  if (address_out == nullptr || size_out == nullptr || allocated_out == nullptr)
    return EFI_INVALID_PARAMETER;

  // Nobody offering the path, or no room below the limit, is no initial
  // ramdisk rather than a failure.
  auto none_or = [&](EFI_STATUS status) {
    if (status != EFI_NOT_FOUND) return status;
    *address_out = 0;
    *size_out = 0;
    *allocated_out = 0;
    return EFI_SUCCESS;
  };

  // The firmware only reads the path; LocateDevicePath moves the pointer on.
  auto* path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_device_path.vendor.Header);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = boot()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  void* interface = nullptr;
  if (status == EFI_SUCCESS)
    status = boot()->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
  // A handle whose LoadFile2 interface is null offers nothing to load.
  if (status == EFI_SUCCESS && interface == nullptr) status = EFI_NOT_FOUND;
  if (status != EFI_SUCCESS) return none_or(status);
  auto* load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL*>(interface);

  UINTN size = 0;
  status = load_file->LoadFile(load_file, path, 0, &size, nullptr);
  // A size answer of 0 is an empty ramdisk however it is answered; asking
  // for no pages would leave the outcome to the firmware.
  if (status != EFI_BUFFER_TOO_SMALL || size == 0) return EFI_LOAD_ERROR;
  const uint32_t needed = size;

  uint32_t address = 0;
  status = allocate_pages_below(needed, &address, hard_limit);
  if (status != EFI_SUCCESS) return none_or(status);

  status = load_file->LoadFile(load_file, path, 0, &size, as_pointer(address));
  // More bytes than the pages hold would leave the kernel a ramdisk that
  // runs into memory nobody reserved for it. Nothing delivered is the same
  // empty ramdisk as a size query that succeeds, so it fails the same way.
  if (status == EFI_SUCCESS && (size > needed || size == 0)) status = EFI_LOAD_ERROR;
  if (status != EFI_SUCCESS) {
    release_pages(needed, address);
    return EFI_LOAD_ERROR;
  }

  *address_out = address;
  *size_out = size;
  *allocated_out = needed;
  stub_print("\x01" "6Loaded initrd from MOVRA_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}
