// Device-tree files named on the command line and the initial ramdisk.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

// Reads every file the load options name after `prefix` into one page run;
// address 0 and size 0 when none is named. The outputs are written only on
// success.
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char16_t* prefix,
                             uint32_t prefix_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t* address_out, uint32_t* size_out);

// Loads the initial ramdisk offered on the fixed vendor media path into
// pages below hard_limit; address and size 0 when none is offered.
EFI_STATUS load_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                       uint32_t* address_out, uint32_t* size_out,
                                       uint32_t soft_limit, uint32_t hard_limit);
