add_test(NAME image_layout COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/layout_checks.py)
set_tests_properties(image_layout PROPERTIES TIMEOUT 600 RUN_SERIAL FALSE)
