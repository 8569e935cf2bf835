# Cache write-backs of whole boots: the lines each write-back cleans, traced
# under QEMU, against the range it must cover (tests/system/clean_counts.py).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/tests/system/clean_counts.py)
execute_process(COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/clean_counts.py --list
                OUTPUT_VARIABLE CLEAN_CASES RESULT_VARIABLE clean_cases_result)
if(NOT clean_cases_result EQUAL 0)
  message(FATAL_ERROR "tests/system/clean_counts.py --list failed")
endif()
foreach(case ${CLEAN_CASES})
  add_test(NAME clean_${case}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/clean_counts.py ${case})
  set_tests_properties(clean_${case} PROPERTIES LABELS system TIMEOUT 300)
endforeach()
