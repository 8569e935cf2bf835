// Stopping DMA of PCI bridges before boot services are left.
#pragma once

// Disconnects the firmware's drivers from every PCI device off bus 0
// (VGA-compatible display controllers keep theirs, so the console stays),
// then clears Bus Master Enable on every PCI-to-PCI bridge, so that nothing
// the firmware set up can write memory while the kernel proper starts.
// Reports its failures and never stops the caller: the exit from boot
// services goes on whatever happened here. Needs boot services; allocates
// and frees one pool block, so the memory map changes under the caller.
void stop_pci_bridge_dma();
