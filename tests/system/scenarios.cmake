# QEMU boot scenarios: one CTest test per row of tests/system/scenarios.py.
# Each run builds what it needs under a lock (objects, test kernel, cached
# image), so the rows can run in parallel with ctest -j.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/tests/system/scenarios.py)
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/system/run.py --list
                OUTPUT_VARIABLE SYSTEM_SCENARIOS RESULT_VARIABLE scenarios_result)
if(NOT scenarios_result EQUAL 0)
  message(FATAL_ERROR "tests/system/run.py --list failed")
endif()
foreach(row ${SYSTEM_SCENARIOS})
  add_test(NAME sys_${row}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/system/run.py ${row})
  set_tests_properties(sys_${row} PROPERTIES LABELS system TIMEOUT 300)
endforeach()
