// Methods whose areas are not built yet: each runs the method frame (scope, error word,
// session and lock checks) and then answers E_NOTIMPL.
#include "scanner_interface/method_frame.h"
#include "scanner_interface/scanner.h"
#include "logging/log_attr.h"

#define FENRO_PENDING(name, category, session, err)                                 \
  CMethodFrame frame(this, "scanif::" name, session, err, category);               \
  return frame.Run({}, FrameWork::kLocked, [&] { frame.SetResult(E_NOTIMPL); })

// IScanner
// IButton
// IADF
// IADF2
// IADF3
// IADF4
// IADFDiagnostic
// INVRAM
// INVRAMWrapper
// IRGBMatrix
// ILog
// ICalibrationSettings
// ILampTimer
// IHWProperty
// IStringTable
// IConvolution
// ILampInstantWarmup
// IResCCD
// ICompression
// IColorDropout
// IEventNotify
