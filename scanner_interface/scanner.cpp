// The scanner object's COM shell: construction and its interface map.
#include "scanner_interface/scanner.h"

CScanner::CScanner() = default;

CScanner::~CScanner() = default;

const platform::ComMapEntry* CScanner::GetComMap() {
  static const platform::ComMapEntry map[] = {
      FENRO_COM_ENTRY(CScanner, IScanner),
      FENRO_COM_ENTRY(CScanner, IButton),
      FENRO_COM_ENTRY(CScanner, INVRAM),
      FENRO_COM_ENTRY(CScanner, INVRAMWrapper),
      FENRO_COM_ENTRY_IID(CScanner, IID_IADF, IADF4),
      FENRO_COM_ENTRY_IID(CScanner, IID_IADF2, IADF4),
      FENRO_COM_ENTRY_IID(CScanner, IID_IADF3, IADF4),
      FENRO_COM_ENTRY(CScanner, IADF4),
      FENRO_COM_ENTRY(CScanner, IControlPanel),
      FENRO_COM_ENTRY(CScanner, IControlPanelXML),
      FENRO_COM_ENTRY(CScanner, IRGBMatrix),
      FENRO_COM_ENTRY(CScanner, ILog),
      FENRO_COM_ENTRY(CScanner, ICalibrationSettings),
      FENRO_COM_ENTRY(CScanner, ILampTimer),
      FENRO_COM_ENTRY(CScanner, IHWProperty),
      FENRO_COM_ENTRY(CScanner, IStringTable),
      FENRO_COM_ENTRY(CScanner, IConvolution),
      FENRO_COM_ENTRY(CScanner, ILampInstantWarmup),
      FENRO_COM_ENTRY(CScanner, IResCCD),
      FENRO_COM_ENTRY(CScanner, ICompression),
      FENRO_COM_ENTRY(CScanner, IColorDropout),
      FENRO_COM_ENTRY(CScanner, IADFDiagnostic),
      FENRO_COM_ENTRY(CScanner, IEventNotify),
      FENRO_COM_ENTRY_END,
  };
  return map;
}
