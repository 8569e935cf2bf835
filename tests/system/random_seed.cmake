# The random seed table under QEMU's UEFI firmware, with and without a
# virtio RNG (tests/system/random_seed_checks.py).
foreach(case virtio_rng no_rng)
  add_test(NAME uefi_seed_${case}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/random_seed_checks.py ${case})
  set_tests_properties(uefi_seed_${case} PROPERTIES LABELS system TIMEOUT 300)
endforeach()
