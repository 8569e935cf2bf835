// Not built yet: both loaders answer as when the firmware offers nothing,
// that is load options naming no file and no initial-ramdisk device path.
#include "uefi/dtb_initrd.h"

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* /*loaded_image*/,
                             const char16_t* /*prefix*/, uint32_t /*prefix_bytes*/,
                             uint32_t /*soft_limit*/, uint32_t /*hard_limit*/,
                             uint32_t* address_out, uint32_t* size_out) {
  if (address_out == nullptr || size_out == nullptr) return EFI_INVALID_PARAMETER;
  *address_out = 0;
  *size_out = 0;
  return EFI_SUCCESS;
}

EFI_STATUS load_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL* /*loaded_image*/,
                                       uint32_t* address_out, uint32_t* size_out,
                                       uint32_t /*soft_limit*/, uint32_t /*hard_limit*/) {
  if (address_out == nullptr || size_out == nullptr) return EFI_INVALID_PARAMETER;
  *address_out = 0;
  *size_out = 0;
  return EFI_SUCCESS;
}
