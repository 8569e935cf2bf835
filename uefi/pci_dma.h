// Stopping DMA of PCI bridges before boot services are left.
#pragma once

// Clears bus mastering on PCI bridges and disconnects their drivers.
void stop_pci_bridge_dma();
