// The scan: one session with the scanner that feeds the sheets and writes their pages.
#pragma once

#include "tools/fenro-scan/options.h"

namespace fenro_scan {

// Scans as the options say; the exit status.
int Scan(const Options& o);

}  // namespace fenro_scan
