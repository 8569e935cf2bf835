// Screen information table. Mode choice and the frame-buffer description
// are not built yet: configure_framebuffer answers as for firmware without
// a usable graphics output, so the entry drops the table again and the
// kernel proper gets no screen information.
#include "uefi/graphics.h"

#include "lib/cstring.h"

__attribute__((section(".data.fixed.screen_info_table_guid"))) EFI_GUID MOVRA_SCREEN_INFO_TABLE_GUID =
    {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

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

EFI_STATUS configure_framebuffer(uint8_t* /*record*/, const EFI_GUID* /*protocol*/,
                                 UINTN /*buffer_bytes*/) {
  return EFI_NOT_FOUND;
}
