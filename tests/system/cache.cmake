# Cache and MMU control: the CPU cache table read back out of a built image,
# and the processors of the table booted under QEMU.
add_test(NAME cache_table COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/cache_table_check.py
         --build-dir ${CMAKE_SOURCE_DIR}/build/cache)
set_tests_properties(cache_table PROPERTIES TIMEOUT 120)
