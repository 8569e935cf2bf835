# RAM-start check and hypervisor road: the proof that the RAM-start check
# needs no corrected global (read from the cross-built objects), the
# hypervisor-call protocol run by a shim linked with the image's own stub,
# and boot rows in HYP mode and with device trees that move the RAM start.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(HYP_TESTS ${CMAKE_SOURCE_DIR}/tests/system/hyp_tests.py)
add_test(NAME ram_start_no_got
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/system/check_ram_start_object.py --build)
add_test(NAME ram_start_no_got_self_test
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/system/check_ram_start_object.py --self-test)
set_tests_properties(ram_start_no_got ram_start_no_got_self_test PROPERTIES TIMEOUT 300)

foreach(cpu_gic cortex-a15:2 cortex-a15:3 cortex-a7:3)
  string(REPLACE ":" ";" pair ${cpu_gic})
  list(GET pair 0 cpu)
  list(GET pair 1 gic)
  add_test(NAME sys_hyp_protocol_${cpu}_gicv${gic} COMMAND ${Python3_EXECUTABLE} ${HYP_TESTS} protocol ${cpu} ${gic})
  set_tests_properties(sys_hyp_protocol_${cpu}_gicv${gic} PROPERTIES LABELS system TIMEOUT 300)
endforeach()

foreach(trap hvc undef)
  add_test(NAME sys_hyp_trap_loop_${trap} COMMAND ${Python3_EXECUTABLE} ${HYP_TESTS} trap ${trap})
  set_tests_properties(sys_hyp_trap_loop_${trap} PROPERTIES LABELS system TIMEOUT 300)
endforeach()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HYP_TESTS})
execute_process(COMMAND ${Python3_EXECUTABLE} ${HYP_TESTS} --list
                OUTPUT_VARIABLE HYP_ROWS RESULT_VARIABLE hyp_rows_result)
if(NOT hyp_rows_result EQUAL 0)
  message(FATAL_ERROR "tests/system/hyp_tests.py --list failed")
endif()
foreach(row ${HYP_ROWS})
  add_test(NAME sys_${row} COMMAND ${Python3_EXECUTABLE} ${HYP_TESTS} boot ${row})
  set_tests_properties(sys_${row} PROPERTIES LABELS system TIMEOUT 300)
endforeach()
