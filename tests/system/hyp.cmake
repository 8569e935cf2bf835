# RAM-start check and hypervisor road: the proof that the RAM-start check
# needs no corrected global (read from the cross-built objects), and the
# QEMU scenarios of the hypervisor stub and of the RAM-start correction.
add_test(NAME ram_start_no_got
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/check_ram_start_object.py
                 ${CMAKE_SOURCE_DIR}/build/target/bootstage.a)
add_test(NAME ram_start_no_got_self_test
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/check_ram_start_object.py --self-test)
set_tests_properties(ram_start_no_got ram_start_no_got_self_test PROPERTIES TIMEOUT 60)
