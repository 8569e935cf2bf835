// Host stand-in for the fatal-error path: the image spins forever, a test
// needs control back, so the seam throws what the image would have shown.
#pragma once
#include <string>

struct halted {
  std::string message;
};
