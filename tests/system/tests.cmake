# QEMU system tests and image checks; each area adds its own file here.
include(${CMAKE_CURRENT_LIST_DIR}/layout.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/cache.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/hyp.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/scenarios.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/reentry.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/uefi.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/pci_dma.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/random_seed.cmake)
