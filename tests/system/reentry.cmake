# The UEFI re-entry entered by a shim in each mode the firmware could leave.
foreach(case svc_mmu_off svc_mmu_on hyp_mmu_off hyp_mmu_on)
  add_test(NAME reentry_${case}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/reentry_checks.py ${case})
  set_tests_properties(reentry_${case} PROPERTIES LABELS system TIMEOUT 300)
endforeach()
