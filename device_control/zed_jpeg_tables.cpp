// The quantisation tables of a compression level, sent to the scanner before a hardware-JPEG
// scan; the tables the page headers carry are kept for AddJpegHeader.
#include <cstring>

#include "device_control/compression.h"
#include "device_control/zed_debug.h"
#include "device_control/zed_scan_ctrl.h"
#include "device_control/zed_vendor_op.h"

namespace {

constexpr DWORD kInfo = 0x12;
constexpr DWORD kError = 0x22;

constexpr BYTE kWireQTable = 0x27;
constexpr BYTE kFirstFixedLevel = 7;

}  // namespace

BOOL CZEDScanCtrl::SetCompressionLevel(HANDLE hDevice, const BYTE* pLevel, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: Set Compression Level");
  if (pStatus == nullptr) return FALSE;
  if (pLevel == nullptr) {
    g_objDebug.PrintMask(kError, "==> @@@@ Level buffer is NULL\n");
    m_dwLastErr = QDRE_NULL_BUFFER;
    pStatus->dwLastErr = QDRE_NULL_BUFFER;
    return EndSmallOp(FALSE);
  }
  const BYTE level = *pLevel;
  m_sQDRScInfo4ReadScan.byQLevel = level;
  CCompression::DeviceTables(level, m_byQTable);
  BYTE wire[JPEG_QTABLE_BYTES];
  CCompression::DeviceWireTables(m_byQTable, wire);

  // The 128 bytes are the controller's own, not the caller's one-byte buffer.
  m_dwReqLength = 0xFFFFFFFFu;
  const ZedVendorOp op{"", ZOP_WRITE, kWireQTable, 0, JPEG_QTABLE_BYTES, ZedDataDir::kWrite, false, false};
  if (!RunSmallOp(hDevice, op, wire, nullptr, pStatus)) return EndSmallOp(FALSE);
  // From level 7 on the header carries its own set, not the one the scanner got.
  if (level >= kFirstFixedLevel) CCompression::HeaderTables(level, m_byQTable);
  return EndSmallOp(TRUE);
}
