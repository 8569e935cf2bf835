// Graphics output and the screen information the kernel proper receives.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

inline constexpr uint32_t SCREEN_INFO_RECORD_BYTES = 64;

extern EFI_GUID MOVRA_SCREEN_INFO_TABLE_GUID;

// A zero-filled 64-byte record (EfiRuntimeServicesData pool) already
// installed under MOVRA_SCREEN_INFO_TABLE_GUID, or null.
uint8_t* create_screen_info_table();

// Uninstalls and frees the record; null does nothing.
void drop_screen_info_table(uint8_t* record);

// Fills the record from a usable graphics output. Any result but
// EFI_SUCCESS means none was found or a firmware call failed, with nothing
// printed; the caller then drops the record.
EFI_STATUS configure_framebuffer(uint8_t* record, const EFI_GUID* protocol, UINTN buffer_bytes);
