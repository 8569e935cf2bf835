# Cache and MMU control: the CPU cache table read back out of a built image,
# and the processors of the table booted under QEMU (tests/system/cache_boot.py,
# one test per row; each builds what it needs under the harness's lock).
add_test(NAME cache_table COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/cache_table_check.py
         --build-dir ${CMAKE_SOURCE_DIR}/build/cache)
set_tests_properties(cache_table PROPERTIES TIMEOUT 120)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/tests/system/cache_boot.py)
execute_process(COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/cache_boot.py --list
                OUTPUT_VARIABLE CACHE_ROWS RESULT_VARIABLE cache_rows_result)
if(NOT cache_rows_result EQUAL 0)
  message(FATAL_ERROR "tests/system/cache_boot.py --list failed")
endif()
foreach(row ${CACHE_ROWS})
  add_test(NAME cache_${row}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/cache_boot.py ${row})
  set_tests_properties(cache_${row} PROPERTIES LABELS system TIMEOUT 300)
endforeach()
