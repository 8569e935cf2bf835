// Placeholder until the graphics code lands: a "video=efifb:" value is
// accepted and nothing is recorded, so no graphics mode is ever requested.
#include "uefi/cmdline.h"

void parse_video_request(const char* text) { (void)text; }
