# Device-tree files named with "dtb=" (from a FAT drive's startup.nsh, also
# a missing one, a directory and broken trees) and the initial ramdisk through -initrd, with and without
# "noinitrd", under QEMU's UEFI firmware (tests/system/dtb_initrd_checks.py).
foreach(case initrd noinitrd dtb dtb_missing dtb_hostile)
  add_test(NAME uefi_dtb_initrd_${case}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/dtb_initrd_checks.py ${case})
  set_tests_properties(uefi_dtb_initrd_${case} PROPERTIES LABELS system TIMEOUT 300)
endforeach()
