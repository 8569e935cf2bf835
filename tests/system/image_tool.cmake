# `make image` as a user meets it: refusals, any OUT name, and what a build leaves.
add_test(NAME image_tool_refusals COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/image_tool_checks.py)
set_tests_properties(image_tool_refusals PROPERTIES TIMEOUT 300)
