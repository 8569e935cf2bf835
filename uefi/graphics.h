// Graphics output and the screen information the kernel proper receives.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

inline constexpr uint32_t SCREEN_INFO_RECORD_BYTES = 64;

extern EFI_GUID MOVRA_SCREEN_INFO_TABLE_GUID;

// What the "video=efifb:" items asked for; the kind says which fields count.
inline constexpr uint32_t VIDEO_REQUEST_NONE = 0;
inline constexpr uint32_t VIDEO_REQUEST_MODE = 1;        // mode_or_width is a mode number
inline constexpr uint32_t VIDEO_REQUEST_RESOLUTION = 2;  // all fields
inline constexpr uint32_t VIDEO_REQUEST_AUTO = 3;        // the largest mode
inline constexpr uint32_t VIDEO_REQUEST_LIST = 4;        // show the modes, change nothing

struct video_request_record {
  uint32_t kind;
  uint32_t mode_or_width;
  uint32_t height;
  int32_t pixel_format;  // -1: any
  uint8_t depth;         // 0: any
};
static_assert(sizeof(video_request_record) == 20);
static_assert(offsetof(video_request_record, depth) == 16);

// Zeros at load; written only by parse_video_request (declared with the
// command line, which calls it).
extern video_request_record video_request;

// 1 when text starts with prefix (case-sensitive), else 0.
int has_prefix(const char* text, const char* prefix);

// Bits per pixel as mode choice and the mode list measure them: 32 for every
// format but PixelBitMask (2), whose masks together give the span from the
// lowest to the highest set bit (0 for no bits).
uint8_t mode_bits_per_pixel(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                            uint32_t blue_mask, uint32_t reserved_mask);

// Lowest set bit and the span up to the highest one (holes included); both
// 0 for an empty mask.
void mask_position_and_width(uint32_t mask, uint8_t* position, uint8_t* width);

// A zero-filled 64-byte record (EfiRuntimeServicesData pool) already
// installed under MOVRA_SCREEN_INFO_TABLE_GUID, or null.
uint8_t* create_screen_info_table();

// Uninstalls and frees the record; null does nothing.
void drop_screen_info_table(uint8_t* record);

// Picks a graphics output among the buffer_bytes worth of handles the probe
// reported, applies video_request (listing the modes or switching to the
// one asked for) and fills the record from the mode current afterwards.
// EFI_SUCCESS once filled, also after a request it reported as failed; any
// other result means no usable output or a failed firmware call, with
// nothing printed and nothing filled; the caller then drops the record.
EFI_STATUS configure_framebuffer(uint8_t* record, const EFI_GUID* protocol, UINTN buffer_bytes);
