// Device-tree files named on the command line and the initial ramdisk.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

// The vendor media node under which a loader offers the initial ramdisk.
constexpr EFI_GUID MOVRA_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// Reads every file the load options name after `prefix` (UTF-16 units,
// `prefix_bytes` long, compared byte for byte) from the file system the
// image was loaded from, into one page run, each file's bytes right after
// the previous one's. The run is tried below soft_limit first when that is
// lower than hard_limit. Address 0 and size 0 when no file, or only empty
// ones, is named. The outputs are written only on success; on failure
// nothing stays allocated or open.
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char16_t* prefix,
                             uint32_t prefix_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t* address_out, uint32_t* size_out);

// A hook on the load options before they are searched; it changes nothing.
void adjust_load_options(void** options, uint32_t* options_bytes);

// Loads the initial ramdisk offered through LoadFile2 on the fixed vendor
// media path into pages below hard_limit. The size is the byte count the
// load reported; the pages were sized by the size query, and the caller
// gives them back with release_pages(*allocated_out, address), never by the
// size. Address, size and allocated all 0, with EFI_SUCCESS, when nobody
// offers one, no pages are found below the limit, or the load delivers
// nothing. The outputs are written only on success; soft_limit and
// loaded_image have no effect.
EFI_STATUS load_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                       uint32_t* address_out, uint32_t* size_out,
                                       uint32_t soft_limit, uint32_t hard_limit,
                                       uint32_t* allocated_out);

// The file loader's record: a file information head and a name of 256
// units; the name to open is built in its name area.
inline constexpr uint32_t FILE_INFO_BUFFER_BYTES = 0x250;
inline constexpr uint32_t OPTION_FILE_NAME_UNITS = 255;
