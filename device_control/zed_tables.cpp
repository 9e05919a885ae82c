// The image tables the scanner works with: gamma curves, shading data, colour matrix,
// convolution kernel, colour-dropout table, dither matrices and grey tables. Each moves
// with one command and one data phase; a failure of either is stored in the status record.
#include "device_control/zed_tables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_control/zed_debug.h"
#include "device_control/zed_scan_ctrl.h"
#include "device_control/zed_vendor_op.h"

namespace {

// These masks go to PrintMask as its first argument; the USB transport uses different values, so
// lines from the two layers carry different masks.
constexpr DWORD kInfo = 0x12;
constexpr DWORD kError = 0x22;

// Each code names one kind of table in the command, and sending and reading a table use the same
// code. Where a kind has several forms the qualifier tells them apart: gamma uses 0x11 for the 8x8
// form and 1 for the 16x8 form.
constexpr BYTE kWireGamma = 0x0C;
constexpr BYTE kWireMatrix = 0x0D;
constexpr BYTE kWireConvolution = 0x0E;
constexpr BYTE kWireShading = 0x28;
constexpr BYTE kWireColorDrop = 0x26;
constexpr BYTE kWireDither = 0x34;
constexpr BYTE kWireGrayTable = 0x2A;

// One resolution of the shading data. The index is matched against the qualifier, bytes is the
// exact transfer length, and dpi serves only the log line.
struct ShadingRes {
  WORD index;
  const char* dpi;
  DWORD bytes;
};
// The 300 and 200 rows have the same length, so a byte count alone does not identify a resolution.
constexpr ShadingRes kShading[] = {
    {1, "1200", 86272}, {2, "600", 43136}, {3, "300", 21504}, {4, "200", 21504}, {5, "150", 10752},
};

// Splits a qualifier into carriage (low four bits) and resolution index (the rest), and returns
// nullptr unless both are known. For example, 0x32 is carriage 2 with index 3, which gives the 300
// row and 21504 bytes; 0x30 fails on the carriage and 0x61 on the index.
const ShadingRes* FindShading(WORD q) {
  const WORD carriage = q & 0x0F;
  if (carriage != 1 && carriage != 2) return nullptr;
  // All the upper bits take part in the comparison, so 0x101 becomes index 16 and is refused
  // instead of passing for index 1 or 0.
  for (const ShadingRes& r : kShading)
    if (r.index == (q >> 4)) return &r;
  return nullptr;
}

}  // namespace

// Uses the same lookup as GetShadingData, so a qualifier that gives 0 here is also refused there.
DWORD ZED_ShadingBytes(WORD wDTQ) {
  const ShadingRes* r = FindShading(wDTQ);
  return r != nullptr ? r->bytes : 0;
}

// The caller provides kZedColorDropEntries readable bytes and kZedColorDropBytes writable bytes;
// neither pointer is checked. The output is cleared first because the loop only ever sets bits.
void ZED_PackColorDrop(const BYTE* pEntries, BYTE* pPacked) {
  std::memset(pPacked, 0, kZedColorDropBytes);
  // Entry 10, for example, lands in byte 10 >> 3 = 1 at bit 10 & 7 = 2, so it adds 0x04. Any
  // nonzero entry counts the same, whether 1 or 255.
  for (DWORD i = 0; i < kZedColorDropEntries; ++i)
    if (pEntries[i] != 0) pPacked[i >> 3] = static_cast<BYTE>(pPacked[i >> 3] | (1u << (i & 7)));
}

// ---- gamma --------------------------------------------------------------------------------

BOOL CZEDScanCtrl::SendGammaTable_8x8_RGB(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  // Qualifier and length belong together: 0x11 goes with the 768-byte form. Change them in the
  // matching Get method too, or the two directions will disagree.
  const ZedVendorOp op{"CZEDScanCtrl: SendGammaTable_8x8_RGB==> #### Start #### \n", ZOP_WRITE, kWireGamma, 0x11,
                       kZedGamma8x8Bytes, ZedDataDir::kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

// For a read the buffer moves to the fourth argument of RunSmallOp and the third is null; the Send
// methods do the reverse. pData needs room for the whole table.
BOOL CZEDScanCtrl::GetGammaTable_8x8_RGB(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: GetGammaTable_8x8_RGB==> #### Start #### \n", ZOP_READ, kWireGamma, 0x11,
                       kZedGamma8x8Bytes, ZedDataDir::kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::SendGammaTable_16x8_RGB(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: SendGammaTable_16x8_RGB==> #### Start #### \n", ZOP_WRITE, kWireGamma, 1,
                       kZedGamma16x8Bytes, ZedDataDir::kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetGammaTable_16x8_RGB(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: GetGammaTable_16x8_RGB==> #### Start #### \n", ZOP_READ, kWireGamma, 1,
                       kZedGamma16x8Bytes, ZedDataDir::kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

// Works on host memory only and sends nothing to the device. A null pStatus is accepted here, and
// the error is then kept in m_dwLastErr alone.
BOOL CZEDScanCtrl::AllocGammaTable(QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: AllocGammaTable==> #### Start #### \n");
  // The old block is released before the new one is requested, so its contents are lost even if
  // the allocation fails, and pointers taken from it earlier become invalid. The assignment below
  // then leaves either a new block or null, never the freed address. The first call is covered
  // because free accepts null.
  std::free(m_pGammaWork);
  m_pGammaWork = static_cast<BYTE*>(AllocBlock(kZedGammaWorkBytes));
  if (m_pGammaWork == nullptr) {
    g_objDebug.PrintMask(kError, "==> @@@@ m_pGammaWork = NULL\n");
    m_dwLastErr = QDRE_NO_MEMORY;
    if (pStatus != nullptr) pStatus->dwLastErr = QDRE_NO_MEMORY;
    return EndSmallOp(FALSE);
  }
  return EndSmallOp(TRUE);
}

// ---- shading ------------------------------------------------------------------------------

BOOL CZEDScanCtrl::GetShadingData(HANDLE hDevice, WORD wDTQ, void* pData, QDR_ImgStatus* pStatus) {
  // The qualifier is checked before any command is built, since the transfer length comes from the
  // row found here.
  const ShadingRes* r = FindShading(wDTQ);
  if (r == nullptr) {
    g_objDebug.PrintMask(kError, "==> @@@@ GetShadingData: no shading data for qualifier 0x%X\n",
                         static_cast<unsigned>(wDTQ));
    // With no status record the refusal is only logged: m_dwLastErr keeps its earlier value and
    // EndSmallOp is not called.
    if (pStatus == nullptr) return FALSE;
    m_dwLastErr = QDRE_WRONG_CODE;
    pStatus->dwLastErr = QDRE_WRONG_CODE;
    return EndSmallOp(FALSE);
  }
  // The text is built in a local array that must stay in scope until RunSmallOp returns. The
  // longest result is under 70 characters, so it fits without being cut.
  char start[96];
  std::snprintf(start, sizeof(start), "CZEDScanCtrl: GetShadingData %s %s Carriage==> #### Start #### \n", r->dpi,
                (wDTQ & 0x0F) == 1 ? "Top" : "Btm");
  // The qualifier goes out unchanged, so the length taken from the table and the data asked of the
  // device describe the same resolution and carriage.
  const ZedVendorOp op{start, ZOP_READ, kWireShading, wDTQ, r->bytes, ZedDataDir::kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

// ---- colour matrix and convolution --------------------------------------------------------

BOOL CZEDScanCtrl::SendRGBMatrix(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  // The 52 bytes are handed on without being examined here, so their layout is the caller's
  // responsibility.
  const ZedVendorOp op{"CZEDScanCtrl: SendRGBMatrix==> #### Start #### \n", ZOP_WRITE, kWireMatrix, 1,
                       kZedRGBMatrixBytes, ZedDataDir::kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetRGBMatrix(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: GetRGBMatrix==> #### Start #### \n", ZOP_READ, kWireMatrix, 1,
                       kZedRGBMatrixBytes, ZedDataDir::kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::SendConvolution(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: SendConvolution==> #### Start #### \n", ZOP_WRITE, kWireConvolution, 1,
                       kZedConvolutionBytes, ZedDataDir::kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetConvolution(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: GetConvolution==> #### Start #### \n", ZOP_READ, kWireConvolution, 1,
                       kZedConvolutionBytes, ZedDataDir::kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

// ---- colour dropout -----------------------------------------------------------------------

BOOL CZEDScanCtrl::SendColorDropTable(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  // Kept in a variable because the early exits log it themselves, while the normal path passes it
  // on in the operation.
  const char* start = "CZEDScanCtrl: SendColorDropTable==> #### Start #### \n";
  if (pStatus == nullptr) return FALSE;
  if (pData == nullptr) {
    g_objDebug.PrintMask(kInfo, "%s", start);
    g_objDebug.PrintMask(kError, "==> @@@@ Data buffer is NULL\n");
    m_dwLastErr = QDRE_NULL_BUFFER;
    pStatus->dwLastErr = QDRE_NULL_BUFFER;
    return EndSmallOp(FALSE);
  }
  // The request length is measured against the unpacked table of 32768 entries, not the 4096 bytes
  // that are sent. A request length of 4096 is therefore refused; a larger one than needed is
  // accepted and only the first 32768 entries are read.
  if (kZedColorDropEntries > m_dwReqLength) {
    g_objDebug.PrintMask(kInfo, "%s", start);
    g_objDebug.PrintMask(kError, "==> @@@@ dwDataLength(%lu) < %lu\n", static_cast<unsigned long>(m_dwReqLength),
                         static_cast<unsigned long>(kZedColorDropEntries));
    m_dwLastErr = QDRE_WRONG_CODE;
    pStatus->dwLastErr = QDRE_WRONG_CODE;
    return EndSmallOp(FALSE);
  }
  // Packed before the command goes out: once the device has the command it waits for the
  // data, so nothing may fail between the two.
  BYTE* packed = static_cast<BYTE*>(AllocBlock(kZedColorDropBytes));
  if (packed == nullptr) {
    g_objDebug.PrintMask(kInfo, "%s", start);
    g_objDebug.PrintMask(kError, "==> @@@@ pColorDropTable = NULL\n");
    m_dwLastErr = QDRE_NO_MEMORY;
    pStatus->dwLastErr = QDRE_NO_MEMORY;
    return EndSmallOp(FALSE);
  }
  ZED_PackColorDrop(static_cast<const BYTE*>(pData), packed);
  const ZedVendorOp op{start, ZOP_WRITE, kWireColorDrop, 0, kZedColorDropBytes, ZedDataDir::kWrite, false, false};
  // The result is held so that the packed copy can be freed on success and failure alike, after
  // the transfer has finished with it.
  const BOOL ok = RunSmallOp(hDevice, op, packed, nullptr, pStatus);
  std::free(packed);
  return EndSmallOp(ok);
}

// ---- dither and grey tables ---------------------------------------------------------------

BOOL CZEDScanCtrl::SendDither16x16(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  // The last field is true for the two dither operations and false for the other tables here; keep
  // that difference when copying an entry. Qualifier 1 goes with the 16x16 size and 2 with the 8x8
  // size.
  const ZedVendorOp op{"CZEDScanCtrl: SendDither16x16 ==> #### Start #### \n", ZOP_WRITE, kWireDither, 1,
                       kZedDither16x16Bytes, ZedDataDir::kWrite, false, true};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::SendDither8x8(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: SendDither8x8 ==> #### Start #### \n", ZOP_WRITE, kWireDither, 2,
                       kZedDither8x8Bytes, ZedDataDir::kWrite, false, true};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::SetGrayTable(HANDLE hDevice, WORD wDTQ, const void* pData, QDR_ImgStatus* pStatus) {
  // Only tables 1 and 2 exist, both of 72 bytes. Another number is logged and refused before the
  // device is addressed, and is recorded only if there is a status record.
  if (wDTQ != 1 && wDTQ != 2) {
    g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: SetGrayTable ==> #### Start #### \n");
    g_objDebug.PrintMask(kError, "==> @@@@ no grey table %u\n", static_cast<unsigned>(wDTQ));
    if (pStatus == nullptr) return FALSE;
    m_dwLastErr = QDRE_WRONG_CODE;
    pStatus->dwLastErr = QDRE_WRONG_CODE;
    return EndSmallOp(FALSE);
  }
  const ZedVendorOp op{"CZEDScanCtrl: SetGrayTable ==> #### Start #### \n", ZOP_WRITE, kWireGrayTable, wDTQ,
                       kZedGrayTableBytes, ZedDataDir::kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}
