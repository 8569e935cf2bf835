// Stopping early PCI DMA: drivers off the devices behind bridges first,
// then bus mastering off on the bridges themselves.
#include "uefi/pci_dma.h"

#include "uefi/console/console.h"
#include "uefi/efi.h"

namespace {

constexpr uint32_t PCI_COMMAND = 0x04;
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr uint32_t PCI_CLASS_WORD = 0x0a;  // sub-class at 0x0a, base class at 0x0b
constexpr uint16_t PCI_CLASS_VGA_DISPLAY = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

EFI_BOOT_SERVICES* boot() { return system_table->BootServices; }

EFI_STATUS read_config16(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

EFI_STATUS write_config16(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t value) {
  return pci->Pci.Write(pci, EfiPciIoWidthUint16, offset, 1, &value);
}

// A firmware that answers success with no interface gets the same treatment
// as one that fails: the handle is passed over.
EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
  void* interface = nullptr;
  if (boot()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
    return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
}

// Devices on the root bus are left alone; behind a bridge every driver goes,
// except the VGA display's, which the console may still be using.
void disconnect_if_behind_bridge(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
  if (pci == nullptr) return;
  UINTN segment, bus, device, function;
  if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
    return;
  uint16_t class_word;
  if (read_config16(pci, PCI_CLASS_WORD, &class_word) != EFI_SUCCESS) return;
  if (class_word == PCI_CLASS_VGA_DISPLAY) return;
  // Its answer is not needed: a driver that stays is cut off from memory
  // when the bridges above it lose bus mastering.
  boot()->DisconnectController(handle, nullptr, nullptr);
}

// Every bridge, on whatever bus.
void stop_bus_mastering_if_bridge(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
  if (pci == nullptr) return;
  uint16_t class_word;
  if (read_config16(pci, PCI_CLASS_WORD, &class_word) != EFI_SUCCESS ||
      class_word != PCI_CLASS_BRIDGE_PCI)
    return;
  uint16_t command;
  if (read_config16(pci, PCI_COMMAND, &command) != EFI_SUCCESS ||
      (command & PCI_COMMAND_BUS_MASTER) == 0)
    return;
  if (write_config16(pci, PCI_COMMAND, command & ~PCI_COMMAND_BUS_MASTER) != EFI_SUCCESS)
    stub_print("\x01" "3ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void stop_pci_bridge_dma() {
  UINTN size = 0;
  EFI_STATUS status =
      boot()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;  // no PCI I/O handle at all
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_print("\x01" "3ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }

  const UINTN allocated = size;
  void* block = nullptr;
  if (boot()->AllocatePool(EfiLoaderData, allocated, &block) != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  EFI_HANDLE* pci_handle = static_cast<EFI_HANDLE*>(block);

  status = boot()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size,
                                pci_handle);
  if (status != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Failed to locate PCI I/O handles'\n");
    boot()->FreePool(block);
    return;
  }

  // The firmware's second answer is not trusted beyond the buffer it filled.
  const UINTN count = (size < allocated ? size : allocated) / sizeof(EFI_HANDLE);
  for (UINTN i = 0; i < count; ++i) disconnect_if_behind_bridge(pci_handle[i]);
  for (UINTN i = 0; i < count; ++i) stop_bus_mastering_if_bridge(pci_handle[i]);

  boot()->FreePool(block);
}
