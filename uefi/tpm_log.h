// The TPM event log handed to the kernel proper as a configuration table.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

// The kernel proper finds the copy under this GUID after the firmware is gone.
constexpr EFI_GUID MOVRA_TPM_EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// Layout of the published table (little endian, packed): the log's byte
// count, the byte count of the final events at copy time (crypto-agile
// logs only), the log format, then the log itself and three zero bytes.
inline constexpr uint32_t EVENT_LOG_TABLE_LOG_SIZE = 0;
inline constexpr uint32_t EVENT_LOG_TABLE_FINAL_EVENTS_SIZE = 4;
inline constexpr uint32_t EVENT_LOG_TABLE_LOG_FORMAT = 8;
inline constexpr uint32_t EVENT_LOG_TABLE_LOG_BYTES = 9;
inline constexpr uint32_t EVENT_LOG_TABLE_EXTRA_BYTES = 12;  // header and the zero tail

// Byte size of one crypto-agile event at `event`, with the digest sizes
// taken from the algorithm-list event that opens the log at `id_event`; 0
// when the event cannot be measured (no valid algorithm-list event, a digest
// count or algorithm the algorithm-list event does not list, an empty type-0
// event, or an event that would end beyond the 32-bit address space).
uint32_t measure_crypto_agile_event(const void* event, const void* id_event);

// Copies the firmware's event log when a TCG2 protocol offers one; never
// stops the road.
void copy_tpm_event_log();
