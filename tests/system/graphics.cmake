# Graphics on the UEFI road with QEMU's ramfb display as the graphics output:
# the mode list, a resolution that is missing, and a mode switch whose
# screen information record is read back (tests/system/graphics_checks.py).
foreach(case list missing mode)
  add_test(NAME uefi_graphics_${case}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/graphics_checks.py ${case})
  set_tests_properties(uefi_graphics_${case} PROPERTIES LABELS system TIMEOUT 300)
endforeach()
