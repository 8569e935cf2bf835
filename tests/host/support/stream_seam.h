// Host stand-in for the image's link symbols around the compressed kernel.
#pragma once
#include "startup/unpack.h"

extern input_span test_compressed_input;
