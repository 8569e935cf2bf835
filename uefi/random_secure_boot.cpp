// Random seed table and Secure Boot state, both asked of the firmware while
// boot services are still there.
#include "uefi/random_secure_boot.h"

#include "lib/cstring.h"
#include "uefi/console/console.h"
#include "uefi/cpu_state.h"

namespace {

EFI_BOOT_SERVICES* boot() { return system_table->BootServices; }

// Seed bytes must not outlive their use in memory someone else gets next.
void wipe_and_free(uint8_t* block, uint32_t bytes) {
  memset(block, 0, bytes);
  boot()->FreePool(block);
}

EFI_STATUS locate_rng(EFI_RNG_PROTOCOL** rng) {
  void* interface = nullptr;
  const EFI_STATUS status = boot()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
  *rng = static_cast<EFI_RNG_PROTOCOL*>(interface);
  // Found without an interface is nothing to call: the same as not found.
  if (status == EFI_SUCCESS && interface == nullptr) return EFI_NOT_FOUND;
  return status;
}

// A one-byte variable; data_size 1 makes a longer one answer
// EFI_BUFFER_TOO_SMALL.
EFI_STATUS read_byte_variable(const char16_t* name, const EFI_GUID& vendor, uint32_t* attributes,
                              uint8_t* value) {
  UINTN size = 1;
  return system_table->RuntimeServices->GetVariable(name, &vendor, attributes, &size, value);
}

}  // namespace

EFI_STATUS read_random_bytes(UINTN size, uint8_t* buffer) {
  EFI_RNG_PROTOCOL* rng = nullptr;
  const EFI_STATUS status = locate_rng(&rng);
  if (status != EFI_SUCCESS) return status;
  return rng->GetRNG(rng, nullptr, size, buffer);
}

EFI_STATUS publish_random_seed() {
  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_STATUS status = locate_rng(&rng);
  if (status != EFI_SUCCESS) return status;

  // A boot loader's seed is kept only when its size is plausible; a larger
  // count is not trusted to describe memory that really holds seed bytes.
  uint8_t* earlier = static_cast<uint8_t*>(find_configuration_table(MOVRA_RNG_SEED_TABLE_GUID));
  uint32_t kept = 0;
  if (earlier != nullptr) {
    uint32_t earlier_size;
    memcpy(&earlier_size, earlier, sizeof earlier_size);
    if (earlier_size <= RNG_SEED_MAX_KEPT_BYTES) kept = earlier_size;
  }

  const uint32_t record_bytes = RNG_SEED_HEADER_BYTES + RNG_SEED_FRESH_BYTES + kept;
  void* block = nullptr;
  status = boot()->AllocatePool(EfiACPIReclaimMemory, record_bytes, &block);
  if (status != EFI_SUCCESS) {
    stub_print("\x01" "4WARNING: Failed to allocate memory for RNG seed.\n");
  } else {
    uint8_t* record = static_cast<uint8_t*>(block);
    uint8_t* fresh = record + RNG_SEED_HEADER_BYTES;
    // Not every RNG offers the raw algorithm; its default one is the
    // next best source.
    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, RNG_SEED_FRESH_BYTES, fresh);
    if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, RNG_SEED_FRESH_BYTES, fresh);
    if (status == EFI_SUCCESS) {
      const uint32_t seed_size = RNG_SEED_FRESH_BYTES + kept;
      memcpy(record, &seed_size, sizeof seed_size);
      if (kept != 0) memcpy(fresh + RNG_SEED_FRESH_BYTES, earlier + RNG_SEED_HEADER_BYTES, kept);
      status = boot()->InstallConfigurationTable(&MOVRA_RNG_SEED_TABLE_GUID, record);
    }
    if (status == EFI_SUCCESS) {
      // The installed table replaced the earlier one; its bytes now live on
      // in ours only.
      if (kept != 0) {
        memset(earlier + RNG_SEED_HEADER_BYTES, 0, kept);
        boot()->FreePool(earlier);
      }
      return EFI_SUCCESS;
    }
    wipe_and_free(record, record_bytes);
    stub_print("\x01" "4WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
  }
  if (earlier != nullptr) stub_print("\x01" "4WARNING: Retaining bootloader-supplied seed only");
  return status;
}

uint32_t query_secure_boot_state() {
  uint8_t secure_boot = 0;
  const EFI_STATUS status =
      read_byte_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
  if (status != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNDETERMINED;
  }

  // Unreadable, it counts as not in setup mode.
  uint8_t setup_mode = 0;
  read_byte_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);

  if (secure_boot == 0 || setup_mode == 1) return SECURE_BOOT_DISABLED;

  // Only a volatile variable can switch validation off: a non-volatile one
  // could have been left behind by anyone with write access to the store.
  uint32_t attributes = 0;
  uint8_t mok_state = 0;
  if (read_byte_variable(u"MokSBStateRT", MOK_VENDOR_GUID, &attributes, &mok_state) ==
          EFI_SUCCESS &&
      (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
    return SECURE_BOOT_DISABLED;

  stub_print("\x01" "6UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}
