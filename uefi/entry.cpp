// The UEFI road: one straight sequence of steps from the firmware's call to
// the branch into the start-up code. Every exit before boot services are
// left releases what the road took so far, except the tables the kernel
// proper may still want from a later boot (CPU state, TPM log, seed,
// memory reservations).
#include "uefi/entry.h"

#include "lib/cstring.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/cpu_state.h"
#include "uefi/dtb_initrd.h"
#include "uefi/fdt/device_tree.h"
#include "uefi/graphics.h"
#include "uefi/memory.h"
#include "uefi/random_secure_boot.h"
#include "uefi/tpm_log.h"

namespace {

EFI_BOOT_SERVICES* boot() { return system_table->BootServices; }

uint32_t load_u32(const void* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

enum tree_source : uint8_t { TREE_NONE, TREE_FILES, TREE_FIRMWARE };

constexpr uint32_t INITRD_WINDOW = 0x20000000;  // 512 MiB above the kernel's 4 MiB block
constexpr uint32_t FOUR_MIB_MASK = ~0x3fffffu;

}  // namespace

uint32_t initrd_hard_limit(uint32_t kernel_address) {
  // Clamped rather than wrapped for a kernel near the top of 32-bit space,
  // where the sum would otherwise put the limit below the kernel.
  const uint32_t block = kernel_address & FOUR_MIB_MASK;
  return block > UINT32_MAX - INITRD_WINDOW ? UINT32_MAX : block + INITRD_WINDOW;
}

void apply_firmware_properties() {
  const void* properties = find_configuration_table(EFI_PROPERTIES_TABLE_GUID);
  keep_flat_runtime_map =
      properties ? (load_u32(static_cast<const uint8_t*>(properties) + 8) & 1) : 0;

  const void* runtime = find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID);
  const uint32_t supported =
      runtime ? load_u32(static_cast<const uint8_t*>(runtime) + 4) & 0x3fff : 0x3fff;
  if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)) skip_virtual_map = 1;
}

void publish_empty_memreserve_table() {
  void* record = nullptr;
  if (boot()->AllocatePool(EfiLoaderData, sizeof(memreserve_table), &record) != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  memreserve_table* table = static_cast<memreserve_table*>(record);
  table->entry_capacity = 0;
  table->entry_count = 0;
  table->next_table = 0;
  if (boot()->InstallConfigurationTable(&MOVRA_MEMRESERVE_TABLE_GUID, record) != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Failed to install memreserve config table!\n");
    boot()->FreePool(record);
  }
}

extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* table) {
  system_table = table;
  if (table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

  EFI_STATUS status = record_cpu_state_and_check_lpae();
  if (status != EFI_SUCCESS) return status;

  EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
  status = boot()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                  reinterpret_cast<void**>(&loaded_image));
  // A null record is no loaded image either: the command line is read from it.
  if (status == EFI_SUCCESS && loaded_image == nullptr) status = EFI_UNSUPPORTED;
  if (status != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Failed to get loaded image protocol\n");
    return status;
  }

  uint32_t command_line_size = 0;
  char* command_line = load_options_to_command_line(loaded_image, &command_line_size);
  if (command_line == nullptr) {
    stub_print("\x01" "3ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }

  status = parse_boot_options(command_line);
  if (status != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Failed to parse options\n");
    boot()->FreePool(command_line);
    return status;
  }

  stub_print("\x01" "6Booting Movra Kernel...\n");

  // Graphics only when at least one graphics output exists; whatever goes
  // wrong here, the boot goes on without screen information.
  uint8_t* screen_info = nullptr;
  UINTN handle_bytes = 0;
  if (boot()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &handle_bytes,
                           nullptr) == EFI_BUFFER_TOO_SMALL) {
    screen_info = create_screen_info_table();
    if (screen_info &&
        configure_framebuffer(screen_info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_bytes) !=
            EFI_SUCCESS) {
      drop_screen_info_table(screen_info);
      screen_info = nullptr;
    }
  }

  uint32_t kernel_address = 0, image_size = 0, reserve_addr = 0, reserve_size = 0;
  status = reserve_kernel_region(&kernel_address, &image_size, &reserve_addr, &reserve_size,
                                 loaded_image);
  if (status != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Failed to relocate kernel\n");
    drop_screen_info_table(screen_info);
    boot()->FreePool(command_line);
    return status;
  }

  copy_tpm_event_log();

  uint32_t tree_address = 0, tree_size = 0;
  tree_source source = TREE_NONE;
  // Files named on the command line could replace the firmware's view of
  // the machine, so they are read only when Secure Boot is known to be off.
  if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
    status = load_option_files(loaded_image, u"dtb=", 8, 0xffffffff, 0xffffffff, &tree_address,
                               &tree_size);
    if (status != EFI_SUCCESS) {
      stub_print("\x01" "3ERROR: Failed to load device tree!\n");
      release_pages(image_size, kernel_address);
      release_pages(reserve_size, reserve_addr);
      drop_screen_info_table(screen_info);
      boot()->FreePool(command_line);
      return status;
    }
    if (tree_address != 0) source = TREE_FILES;
  } else if (strstr(command_line, "dtb=") != nullptr) {
    stub_print("\x01" "3ERROR: Ignoring DTB from command line.\n");
  }

  if (source == TREE_FILES) {
    stub_print("\x01" "6Using DTB from command line\n");
  } else {
    const void* firmware_tree = find_firmware_device_tree(&tree_size);
    if (firmware_tree != nullptr) {
      tree_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(firmware_tree));
      source = TREE_FIRMWARE;
      stub_print("\x01" "6Using DTB from configuration table\n");
    }
  }
  if (source == TREE_NONE) {
    tree_address = 0;
    tree_size = 0;
    stub_print("\x01" "6Generating empty DTB\n");
  }

  // The ramdisk's pages are given back by what was allocated for it, which
  // may be more than the bytes the load delivered.
  uint32_t initrd_address = 0, initrd_size = 0, initrd_allocated = 0;
  if (!opt_noinitrd) {
    if (load_initrd_from_media_path(loaded_image, &initrd_address, &initrd_size, 0xffffffff,
                                    initrd_hard_limit(kernel_address),
                                    &initrd_allocated) != EFI_SUCCESS) {
      stub_print("\x01" "3ERROR: Failed to load initrd!\n");
      initrd_address = 0;
      initrd_size = 0;
      initrd_allocated = 0;
    }
  }

  publish_random_seed();
  apply_firmware_properties();
  publish_empty_memreserve_table();

  uint32_t new_tree = 0;
  status = finalize_tree_and_exit(
      image_handle, &new_tree, initrd_address, initrd_size, command_line,
      tree_address ? reinterpret_cast<const void*>(static_cast<uintptr_t>(tree_address)) : nullptr,
      tree_size);
  if (status != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Failed to update FDT and exit boot services\n");
    release_pages(initrd_allocated, initrd_address);
    // A firmware tree belongs to the firmware; the new tree is already gone.
    if (source == TREE_FILES) release_pages(tree_size, tree_address);
    release_pages(image_size, kernel_address);
    release_pages(reserve_size, reserve_addr);
    drop_screen_info_table(screen_info);
    boot()->FreePool(command_line);
    return status;
  }

  // Boot services are gone: no firmware call and no message from here on.
  record_cpu_state_after_exit();
  const uint8_t* header = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(new_tree));
  const uint32_t total_size = (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) |
                              (uint32_t{header[6]} << 8) | header[7];
  uefi_reentry(kernel_address, new_tree, total_size);
}
