# The TPM event log table on the UEFI road, with a software TPM behind the
# firmware's TCG2 protocol (tests/system/tpm_log_checks.py).
add_test(NAME uefi_tpm_log COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/system/tpm_log_checks.py)
set_tests_properties(uefi_tpm_log PROPERTIES LABELS system TIMEOUT 300)
