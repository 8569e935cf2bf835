# The UEFI road under QEMU's UEFI firmware, with the final memory map and
# the stub's console lines checked (tests/system/uefi_checks.py).
foreach(case small big quiet novamap debug)
  add_test(NAME uefi_road_${case}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/uefi_checks.py ${case})
  set_tests_properties(uefi_road_${case} PROPERTIES LABELS system TIMEOUT 300)
endforeach()
