# Early PCI DMA stop under QEMU's UEFI firmware, with and without the
# option (tests/system/pci_dma_checks.py).
foreach(case control disable)
  add_test(NAME pci_dma_${case}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/pci_dma_checks.py ${case})
  set_tests_properties(pci_dma_${case} PROPERTIES LABELS system TIMEOUT 300)
endforeach()
