// Not built yet: behaves as on firmware without a TCG2 protocol, where
// there is no log to copy and nothing is printed.
#include "uefi/tpm_log.h"

void copy_tpm_event_log() {}
