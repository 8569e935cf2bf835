// The TPM event log handed to the kernel proper as a configuration table.
#pragma once

// Copies the firmware's event log when a TCG2 protocol offers one; never
// stops the road.
void copy_tpm_event_log();
