// Not built yet: behaves as on firmware without PCI I/O handles, where
// there is nothing to disable, nothing is allocated and nothing printed.
#include "uefi/pci_dma.h"

void stop_pci_bridge_dma() {}
