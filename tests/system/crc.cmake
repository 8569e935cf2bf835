# The image's CRC32 called from a shim on a bare machine, per processor.
foreach(cpu cortex_a15 sa1110)
  add_test(NAME crc_${cpu} COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/crc_checks.py ${cpu})
  set_tests_properties(crc_${cpu} PROPERTIES LABELS system TIMEOUT 300)
endforeach()
