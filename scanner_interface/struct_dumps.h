// Readable dumps of the interface records a client receives or sets, written to the trace log
// as one message each under the dump category (LOGATTR_DUMP), so that a log shows what a
// client was told and what it asked for. Nothing is formatted when the category is off.
#pragma once

#include "logging/log.h"
#include "platform/types.h"
#include "scanner_interface/scanif_records.h"

// dwAttr is ORed with LOGATTR_DUMP; callers pass 0.
void DumpScannerCapabilities(CLog& log, const SCANNER_CAPABILITIES& caps, DWORD dwAttr);
void DumpBufferInfo(CLog& log, const BUFFER_INFO& info, DWORD dwAttr);
void DumpScannerParameters(CLog& log, const SCANNER_PARAMETERS& params, DWORD dwAttr);
void DumpADFCapabilities(CLog& log, const ADF_CAPABILITIES& caps, DWORD dwAttr);
void DumpADF2Capabilities(CLog& log, const ADF2_CAPABILITIES& caps, DWORD dwAttr);
void DumpADF3Capabilities(CLog& log, const ADF3_CAPABILITIES& caps, DWORD dwAttr);
void DumpADF4Capabilities(CLog& log, const ADF4_CAPABILITIES& caps, DWORD dwAttr);
