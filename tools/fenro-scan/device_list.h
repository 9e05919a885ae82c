// fenro-scan --list: every device served in the folders a device name is looked for in.
#pragma once

#include <cstdio>

// One line a device: its name, vendor and product identifiers, the model it reports and
// the folder it is served in. 0, also when there is none.
int ListDevices(std::FILE* out);
