// The block image reader: reads the blocks the scanner sends (a status record, then lines of
// the front and back side or one hardware-JPEG slice), sorts them into ring buffers A, B and
// B2, finds the end of each side's page and of the job, and serves read requests in the byte
// counts they ask for. Also the line-image read of the CCD adjustment.
//
// Everything from the device is checked before it is used: slice sizes, line counts, page
// cases and interleave values; every ring transfer is checked; every request ends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "device_control/compression.h"
#include "device_control/zed_block_reader.h"
#include "device_control/zed_debug.h"
#include "device_control/zed_scan_ctrl.h"

namespace {

// Line masks for PrintMask. The trace writer's default filter of 3 shares bit 0x2 with both, while
// a filter of 0x20 lets the errors through without the information lines.
constexpr DWORD kInfo = 0x12;
constexpr DWORD kError = 0x22;
// Stands for a page end that no block has announced yet. As the largest DWORD it also keeps the
// test count > dwEndLines false, so lines go on being stored until the real bound arrives.
constexpr DWORD kNoEnd = 0xFFFFFFFFu;
constexpr WORD kSliceEndsWithEOI = 0x2;
constexpr WORD kSliceAppendEOI = 0x4;

BOOL Fail(BLK_ImgStatus* pBlk, DWORD code) {
  pBlk->dwLastErr = code;
  return FALSE;
}

// The fourth word of the record: the bytes a request delivered.
void SetDelivered(QDR_ImgStatus* pStatus, DWORD n) { std::memcpy(reinterpret_cast<BYTE*>(pStatus) + 12, &n, 4); }

BOOL FailStatus(QDR_ImgStatus* pStatus, DWORD code) {
  pStatus->dwLastErr = code;
  return FALSE;
}

// The most lines one side of a page may bring: the page, plus the front lines a block may
// ask to drop.
uint64_t LineLimit(const QDR_ScInfo4ReadScan* g) { return static_cast<uint64_t>(g->dwLines) + 0xFFFFu; }

DWORD RingCode(const CZED_RingBuf& r) { return r.GetError() == RB_E_ALLOC ? QDRE_NO_MEMORY : QDRE_RINGBUF; }

// The block buffer: one per thread, kept between blocks (a block is read in one transfer,
// and fresh memory for each would cost more than the copy). NULL when it cannot grow.
std::vector<BYTE>& ThreadBlockBuffer() {
  thread_local std::vector<BYTE> buffer;
  return buffer;
}

// The old memory is released before the new is requested, so the two do not exist side by side and
// old bytes are not copied. After bad_alloc the vector is empty and the next block tries again.
BYTE* BlockBuffer(size_t n) {
  std::vector<BYTE>& buffer = ThreadBlockBuffer();
  if (buffer.size() < n) {
    try {
      std::vector<BYTE>().swap(buffer);
      buffer.resize(n);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return buffer.data();
}

// Blocks of ordinary pages keep their buffer; an unusually large one is given back.
struct BlockBufferTrim {
  ~BlockBufferTrim() {
    std::vector<BYTE>& buffer = ThreadBlockBuffer();
    if (buffer.size() > (16u << 20)) std::vector<BYTE>().swap(buffer);
  }
};

const char* RingName(int ring) { return ring == ZED_RB_A ? "A" : ring == ZED_RB_B ? "B" : "B2"; }

}  // namespace

// Copies field by field and leaves the rest of the caller's record alone, including the delivered
// count that SetDelivered writes at byte 12.
void CZEDScanCtrl::CopyBlkImgStatus(const BLK_ImgStatus* pBlk, QDR_ImgStatus* pStatus) {
  pStatus->dwLastErr = pBlk->dwLastErr;
  pStatus->bySensorStatus = pBlk->bySensorStatus;
  pStatus->byButtonStatus = pBlk->byButtonStatus;
  pStatus->byFWInfo = 0;
  pStatus->byPageCount = pBlk->byPageCount;
}

// Makes sure the ring can take this page's data. TRUE means that a buffer is there: one in use, a
// kept one of the same size, or a new one. On failure pBlk carries the code.
BOOL CZEDScanCtrl::EnsureRing(int ring, BOOL bFollowingSheet, const QDR_ScInfo4ReadScan* g,
                              BLK_ImgStatus* pBlk) {
  CZED_RingBuf& r = m_objRingBuf[ring];
  // A ring in use keeps its buffer; between pages a buffer of the right size is used again,
  // so that a page does not pay for fresh memory.
  const bool fresh = r.UsedBytes() == 0 && !r.IsHeadPending() && m_sQDRReadParam.dwReadLinesFromFW[ring] == 0;
  // IsEmpty means that the ring has no buffer, not that it has no data. A ring that holds bytes, a
  // pending header or counted lines is left as it is, since a new buffer would lose them.
  if (!r.IsEmpty() && !fresh) return TRUE;
  const uint64_t L = g->dwInLineBytes;
  const uint64_t lines = g->dwLines;
  // Ten percent spare lines, capped at 40800: 3300 lines give 3630. With 2550 bytes a line at 300
  // dpi, ring A gets 2550 * 3630 * 1.5 = 13884750 bytes; above 300 dpi the factor 1.5 falls away.
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(1.1 * static_cast<double>(lines)), 40800);
  const bool low = g->wXResolution <= 300;
  const bool jpeg = g->dwEnableJPEGMode == 3;
  uint64_t size = 0;
  if (ring == ZED_RB_A) {
    if (bFollowingSheet)
      size = lines * L;
    else
      size = low ? static_cast<uint64_t>(static_cast<double>(L * n) * 1.5) : L * n;
    // An empty ring must pass the refill test of ServeBlockRequest, which can ask for more than 32
    // free lines, so 33 lines is the least size even for a very short page.
    size = std::max<uint64_t>(size, 33 * L);
  } else if (ring == ZED_RB_B) {
    if (bFollowingSheet) {
      size = std::max<uint64_t>(static_cast<uint64_t>(static_cast<double>(lines * L) * 1.5), 33 * L);
    } else {
      size = low ? static_cast<uint64_t>(static_cast<double>(L * n) * 1.5) + 627 : L * n + 627;
      size = std::max<uint64_t>(size, (L + 19) * 33);
    }
  } else {
    size = std::max<uint64_t>(static_cast<uint64_t>(static_cast<double>(ZED_B2_LINES * L) * 1.5), 33 * L);
  }
  // A very small JPEG page gets at least the room its header and slices need.
  if (jpeg && ring != ZED_RB_B2) size = std::max<uint64_t>(size, ZED_JPEG_MIN_RING);
  // AllocBuffer takes a DWORD. The size was worked out in 64 bits, so a product above that range
  // is seen here and refused, not wrapped to a small buffer.
  if (size == 0 || size > 0xFFFFFFFFull) {
    g_objDebug.PrintMask(kError, "==> @@@@ RingBuf[%s] size cannot be had\n", RingName(ring));
    return Fail(pBlk, QDRE_NO_MEMORY);
  }
  if (!r.IsEmpty()) {
    if (r.TotalBytes() == size && r.GetError() == 0) return TRUE;
    r.FreeBuffer();
  }
  if (!r.AllocBuffer(static_cast<DWORD>(size))) {
    g_objDebug.PrintMask(kError, "==> @@@@ RingBuf[%s].AllocBuffer return FALSE\n", RingName(ring));
    const DWORD code = RingCode(r);
    r.FreeBuffer();
    return Fail(pBlk, code);
  }
  return TRUE;
}

// One block: its status record, its data, and where its lines or its slice go.
BOOL CZEDScanCtrl::ReadOneBlock(HANDLE hDevice, QDR_ScInfo4ReadScan* g, BLK_ImgStatus* pBlk, BOOL* pAgain) {
  *pAgain = FALSE;
  QDR_ReadParam& rp = m_sQDRReadParam;
  const bool jpeg = g->dwEnableJPEGMode == 3;
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: GetBlkImgFromFW ==> #### Start #### \n");

  // 1. The status record.
  JpegStatus js;
  std::memset(&js, 0, sizeof(js));
  BOOL ok = jpeg ? m_objQLX.GetVendorData(hDevice, &js, sizeof(js))
                 : m_objQLX.GetVendorData(hDevice, pBlk, sizeof(*pBlk));
  if (ok && jpeg) {
    std::memcpy(pBlk, &js, sizeof(*pBlk));
    g_objDebug.PrintMask(kInfo, "==> Get JPEG Status (%d)", static_cast<int>(js.byJPG_Status));
    g_objDebug.ShowJpegStatus(js);
  } else if (ok) {
    g_objDebug.ShowBlkImgStatus(*pBlk);
  }
  if (!ok || pBlk->dwLastErr != 0) {
    const DWORD code = ok ? pBlk->dwLastErr : m_objQLX.GetLastErr();
    if (!ok) std::memset(pBlk, 0, sizeof(*pBlk));
    g_objDebug.PrintMask(kError, "==> @@@@ GetVendorData(BLOCK STATUS) return FALSE\n");
    return Fail(pBlk, IndexErr_QLX2QDR(code));
  }

  // 2. A block without lines.
  if (!jpeg && pBlk->byBlockLines == 0) {
    g_objDebug.PrintMask(kInfo, "==> Block Lines = 0");
    return TRUE;
  }

  // 3. Which sheet the block belongs to, and the bounds of the page.
  const bool following = pBlk->byPageCountCase == 1;
  const DWORD total = pBlk->dwSideB_TotalLines;
  if (pBlk->byPageCountCase > 1) {
    g_objDebug.PrintMask(kError, pBlk->byPageCountCase == 2
                                     ? "==> else if((BLK_ImgStatus.byPageCountCase)==0x02) \n"
                                     : "==> else if((BLK_ImgStatus.byPageCountCase)==others) \n");
    return Fail(pBlk, QDRE_BUFFER_MISMATCH);
  }
  if (total > g->dwLines) {
    g_objDebug.PrintMask(kError, "==> @@@@ dwSideB_TotalLines(%u) above the page's %u lines\n",
                         static_cast<unsigned>(total), static_cast<unsigned>(g->dwLines));
    return Fail(pBlk, QDRE_PAGE_TOO_LONG);
  }
  const int back = following ? ZED_RB_B2 : ZED_RB_B;
  if (!following) {
    rp.bLastPage = 1;
    if ((pBlk->bySensorStatus & 0x80) != 0 && g->MultiPage) rp.bNoPaper = 1;
  } else {
    rp.bLastPage = 0;
    if (total != 0 && total < 151) {
      g_objDebug.PrintMask(kError, "==> @@@@ following sheet with %u lines\n", static_cast<unsigned>(total));
      return Fail(pBlk, QDRE_BUFFER_MISMATCH);
    }
  }
  rp.dwStartLines[back] = 0;
  rp.dwStartLines[ZED_RB_A] = pBlk->wSideA_SkipLines;
  if (pBlk->wSideA_SkipLines != 0)
    g_objDebug.PrintMask(kInfo, "==> m_sQDRReadParam.dwStartLines[A] = (%d) \n", pBlk->wSideA_SkipLines);
  if (total != 0) {
    rp.dwEndLines[back] = total;
    rp.dwEndLines[ZED_RB_A] = total + pBlk->wSideA_SkipLines;
    g_objDebug.PrintMask(kInfo,
                         following ? "==> m_sQDRReadParam.dwEndLines[A,B2] = (%d , %d ) \n"
                                   : "==> m_sQDRReadParam.dwEndLines[A,B] = (%d,%d) \n",
                         static_cast<int>(rp.dwEndLines[ZED_RB_A]), static_cast<int>(total));
  }

  // 4. The data, in one transfer.
  const uint64_t L = g->dwInLineBytes;
  uint64_t bytes = jpeg ? js.dwJPG_EncSize : static_cast<uint64_t>(pBlk->byBlockLines) * L;
  if (jpeg && bytes > ZED_MAX_SLICE_BYTES) {
    g_objDebug.PrintMask(kError, "==> @@@@ dwJPG_EncSize(%u) is not a slice\n", static_cast<unsigned>(bytes));
    return Fail(pBlk, QDRE_BUFFER_MISMATCH);
  }
  if (jpeg && pBlk->byBlockLineCase != K_ALL_A && pBlk->byBlockLineCase != K_ALL_B) {
    g_objDebug.PrintMask(kError, "==> @@@@ JPEG slice with byBlockLineCase %d\n", pBlk->byBlockLineCase);
    return Fail(pBlk, QDRE_BUFFER_MISMATCH);
  }
  if (!jpeg && pBlk->byBlockLineCase > K_ALL_B) {
    g_objDebug.PrintMask(kError, "==> @@@@ byBlockLineCase(%d) is unknown\n", pBlk->byBlockLineCase);
    return Fail(pBlk, QDRE_BUFFER_MISMATCH);
  }
  g_objDebug.PrintMask(kInfo, "==> byInBlockLines = %d ,  dwBlockBytes = %d\n", pBlk->byBlockLines,
                       static_cast<int>(bytes));
  BlockBufferTrim trim;
  BYTE* buf = BlockBuffer(static_cast<size_t>(bytes) + 1024);
  if (buf == nullptr) {
    g_objDebug.PrintMask(kError, "Create Block Buffer Failed");
    return Fail(pBlk, QDRE_NO_MEMORY);
  }
  if (bytes != 0 && !m_objQLX.GetVendorData(hDevice, buf, static_cast<DWORD>(bytes))) {
    g_objDebug.PrintMask(kError, following ? "==> m_objQLX.GetVendorData return FALSE\n"
                                           : "==> m_objQLX.GetVendorData return FALSE(%d)\n",
                         static_cast<int>(m_objQLX.GetLastErr()));
    return Fail(pBlk, IndexErr_QLX2QDR(m_objQLX.GetLastErr()));
  }

  const int sliceRing = pBlk->byBlockLineCase == K_ALL_A ? ZED_RB_A : back;
  WORD& counter = sliceRing == ZED_RB_A ? g->wSliceA : sliceRing == ZED_RB_B ? g->wSliceB : g->wSliceB2;
  // Every page is a file of its own: its first slice starts the numbering at RST0, whatever
  // page of the job it is.
  if (jpeg && rp.dwReadLinesFromFW[sliceRing] == 0 && !m_objRingBuf[sliceRing].IsHeadPending()) counter = 0;
  if (jpeg && js.byJPG_Status != 0) {
    g_objDebug.PrintMask(kInfo, "==> Pass Thru Get Data");
    if ((js.wSliceInfo & kSliceEndsWithEOI) != 0) {
      g_objDebug.PrintMask(kInfo, "==>Start Search Slice\n ");
      int64_t at = -1;
      for (int64_t i = static_cast<int64_t>(bytes) - 2; i >= 1; --i) {
        if (buf[i] == 0xFF && buf[i + 1] == 0xD9) {
          at = i;
          break;
        }
      }
      if (at < 0) {
        g_objDebug.PrintMask(kError, "==>Can't Find 0xFF\n");
        return Fail(pBlk, QDRE_DEVICE);
      }
      g_objDebug.PrintMask(kInfo, "==>find 0xff\n");
      buf[at + 1] = static_cast<BYTE>(0xD0 | (counter & 7));
      ++counter;
      g_objDebug.PrintMask(kInfo, "==>Driver Slice[%s](%d) and JpegStatus->Slice(%d)\n", RingName(sliceRing),
                           counter, js.wSliceNumber);
      g_objDebug.PrintMask(kInfo, "==>It find 0xff\n");
    }
    if ((js.wSliceInfo & kSliceAppendEOI) != 0) {
      buf[bytes] = 0xFF;
      buf[bytes + 1] = 0xD9;
      bytes += 2;
    }
    g_objDebug.PrintMask(kInfo, "==> Pass Thru Get Data is OK");
  }

  // 5. The rings the block's data goes to.
  const bool hasA = jpeg ? sliceRing == ZED_RB_A : pBlk->byBlockLineCase != K_ALL_B;
  const bool hasBack = jpeg ? sliceRing != ZED_RB_A : pBlk->byBlockLineCase != K_ALL_A;
  if (hasA && !EnsureRing(ZED_RB_A, following, g, pBlk)) return FALSE;
  if (hasBack && !EnsureRing(back, following, g, pBlk)) return FALSE;
  if (g->Duplex && !following && !EnsureRing(ZED_RB_B, FALSE, g, pBlk)) return FALSE;

  // 6. Distribution.
  if (jpeg) {
    CZED_RingBuf& r = m_objRingBuf[sliceRing];
    if (rp.dwReadLinesFromFW[sliceRing] == 0 && !r.IsHeadPending()) {
      const DWORD bed = m_pQDRScParam_WIA != nullptr ? static_cast<DWORD>(m_pQDRScParam_WIA->BedHeight) : 0;
      const BOOL restart = CCompression::UseRestartInterval(g->wXResolution, bed, g->byQLevel, g->Duplex);
      const DWORD head = CCompression::HeaderSize(g->bySamplesPerPixel, restart);
      if (head == 0 || !r.ReserveHead(head)) {
        g_objDebug.PrintMask(kError, "==> @@@@ RingBuf[%s].ReserveHead(%u) return FALSE\n", RingName(sliceRing),
                             static_cast<unsigned>(head));
        return Fail(pBlk, QDRE_RINGBUF);
      }
    }
    const uint64_t lines = static_cast<uint64_t>(rp.dwReadLinesFromFW[sliceRing]) + js.dwSliceLines;
    if (lines > LineLimit(g)) return Fail(pBlk, QDRE_PAGE_TOO_LONG);
    rp.dwReadLinesFromFW[sliceRing] = static_cast<DWORD>(lines);
    rp.dwSavedLinesToQDR[sliceRing] += js.dwSliceLines;
    g_objDebug.PrintMask(kInfo, "Put Encode Data %d to RightBuf[%s]", static_cast<int>(bytes), RingName(sliceRing));
    if (!r.WriteData(buf, static_cast<DWORD>(bytes))) {
      g_objDebug.PrintMask(kError, "==> @@@@ RingBuf[%s].WriteData return FALSE\n", RingName(sliceRing));
      return Fail(pBlk, QDRE_RINGBUF);
    }
  } else {
    const DWORD out = g->dwOutLineBytes;
    for (DWORD k = 0; k < pBlk->byBlockLines; ++k) {
      bool sideA = true;
      switch (pBlk->byBlockLineCase) {
        case K_ALL_A: sideA = true; break;
        case K_ALL_B: sideA = false; break;
        case K_ABABAB: sideA = (k % 2) == 0; break;
        default: sideA = (k % 2) == 1; break;  // K_BABABA
      }
      const int ring = sideA ? ZED_RB_A : back;
      const DWORD count = ++rp.dwReadLinesFromFW[ring];
      if (count > LineLimit(g)) return Fail(pBlk, QDRE_PAGE_TOO_LONG);
      if (static_cast<int64_t>(count) <= rp.dwStartLines[ring] || count > rp.dwEndLines[ring]) continue;
      if (!m_objRingBuf[ring].WriteData(buf + k * L, out)) {
        g_objDebug.PrintMask(kError, "==> @@@@ RingBuf[%s].WriteData return FALSE\n", RingName(ring));
        return Fail(pBlk, QDRE_RINGBUF);
      }
      ++rp.dwSavedLinesToQDR[ring];
    }
  }

  // 7. End of each side's page: only against a bound a block has announced.
  const bool endAKnown = rp.dwEndLines[ZED_RB_A] != kNoEnd;
  if (!following) {
    m_byScanCount = pBlk->byPageCount;
    if (endAKnown && rp.dwReadLinesFromFW[ZED_RB_A] >= rp.dwEndLines[ZED_RB_A]) {
      if (!rp.bEndOfPage[ZED_RB_A]) {
        if (jpeg && !AddJpegHeader(0, g)) return Fail(pBlk, QDRE_RINGBUF);
        rp.bEndOfPage[ZED_RB_A] = 1;
        g_objDebug.PrintMask(kInfo,
                             "---------------[A] GET END OF PAGE for bEndOfPage[A] return TRUE ------------\n");
      }
      // The back side brings as many lines as the front; the lines it still owes come next.
      if (g->Duplex && rp.dwReadLinesFromFW[ZED_RB_B] < rp.dwReadLinesFromFW[ZED_RB_A]) {
        g_objDebug.PrintMask(kInfo, "---- B data delay ,DD start to collect all data ---\n");
        *pAgain = TRUE;
      }
    }
    if (g->Duplex && rp.dwEndLines[ZED_RB_B] != kNoEnd && !rp.bEndOfPage[ZED_RB_B] &&
        rp.dwReadLinesFromFW[ZED_RB_B] >= rp.dwEndLines[ZED_RB_B]) {
      if (jpeg && !AddJpegHeader(1, g)) return Fail(pBlk, QDRE_RINGBUF);
      rp.bEndOfPage[ZED_RB_B] = 1;
      g_objDebug.PrintMask(kInfo, "---------------[B] GET END OF PAGE for bEndOfPage[B] return TRUE ------------\n");
    }
  } else {
    if (endAKnown && !rp.bEndOfPage[ZED_RB_A] && rp.dwReadLinesFromFW[ZED_RB_A] >= rp.dwEndLines[ZED_RB_A]) {
      ++m_byScanCount;
      if (jpeg && !AddJpegHeader(0, g)) return Fail(pBlk, QDRE_RINGBUF);
      rp.bEndOfPage[ZED_RB_A] = 1;
    }
    // The following sheet's back side gets its header when it is complete; its end of page
    // becomes B's when the stop moves it there.
    CZED_RingBuf& b2 = m_objRingBuf[ZED_RB_B2];
    if (jpeg && b2.IsHeadPending() && rp.dwEndLines[ZED_RB_B2] != kNoEnd &&
        rp.dwReadLinesFromFW[ZED_RB_B2] >= rp.dwEndLines[ZED_RB_B2] && !AddJpegHeader(2, g))
      return Fail(pBlk, QDRE_RINGBUF);
  }
  return TRUE;
}

BOOL CZEDScanCtrl::GetBlkImgFromFW(HANDLE hDevice, QDR_ScInfo4ReadScan* pInfo, BLK_ImgStatus* pBlk) {
  // A duplex page whose back side lags behind its front side is read on until both have
  // their lines; the line bound of each block ends this for a device that never gets there.
  for (;;) {
    BOOL again = FALSE;
    if (!ReadOneBlock(hDevice, pInfo, pBlk, &again)) return FALSE;
    if (!again) return TRUE;
  }
}

// Must run after the side's last line has been counted, since dwSavedLinesToQDR becomes the image
// height. A length of 0, or a header that FillHead does not take, gives FALSE, which the caller
// turns into a ring error.
BOOL CZEDScanCtrl::AddJpegHeader(BYTE bySide, QDR_ScInfo4ReadScan* g) {
  g_objDebug.PrintMask(kInfo, "==> Add Jpeg Header Function\n");
  const int ring = bySide == 0 ? ZED_RB_A : bySide == 1 ? ZED_RB_B : ZED_RB_B2;
  const DWORD bed = m_pQDRScParam_WIA != nullptr ? static_cast<DWORD>(m_pQDRScParam_WIA->BedHeight) : 0;
  const BOOL restart = CCompression::UseRestartInterval(g->wXResolution, bed, g->byQLevel, g->Duplex);
  const WORD yRes = m_pQDRScParam_Adjust != nullptr ? static_cast<WORD>(m_pQDRScParam_Adjust->Yresolution) : 0;
  BYTE header[JPEG_HEADER_MAX];
  CCompression c;
  const DWORD n = c.BuildJpegHeader(header, sizeof(header), m_byQTable, m_sQDRReadParam.dwSavedLinesToQDR[ring],
                                    g->dwOutLinePixel, g->wXResolution, g->bySamplesPerPixel, JPEG_RESTART_ROWS,
                                    restart, yRes);
  if (n == 0 || !m_objRingBuf[ring].FillHead(header, n)) {
    g_objDebug.PrintMask(kError, "==> @@@@ Jpeg Header (%u bytes) cannot be written into RingBuf[%s]\n",
                         static_cast<unsigned>(n), RingName(ring));
    return FALSE;
  }
  return TRUE;
}

// A pass reads from the device if there is room and then tries to serve. TRUE means that the full
// request was delivered and the page goes on. The last piece of a page comes back with FALSE and
// an end code, together with its bytes and their count, so FALSE does not mean that pDest is
// without data.
BOOL CZEDScanCtrl::ServeBlockRequest(HANDLE hDevice, QDR_ScInfo4ReadScan* g, void* pDest, QDR_ImgStatus* pStatus,
                                     BOOL b16Bits) {
  QDR_ReadParam& rp = m_sQDRReadParam;
  const uint64_t L = g->dwInLineBytes;
  const DWORD q = g->dwOutRequestBytes;
  const bool jpeg = !b16Bits && g->dwEnableJPEGMode == 3;
  const bool special = !b16Bits && g->bySpecial1200 != 0;
  g_objDebug.PrintMask(kInfo, "\t==>\t dwOutRequestBytes(%d) ,dwInLineBytes(%d) , dwOutLineBytes(%d) \n",
                       static_cast<int>(q), static_cast<int>(g->dwInLineBytes), static_cast<int>(g->dwOutLineBytes));
  CZED_RingBuf& A = m_objRingBuf[ZED_RB_A];
  CZED_RingBuf& B = m_objRingBuf[ZED_RB_B];
  auto roomFor = [](const CZED_RingBuf& r, uint64_t t) { return static_cast<uint64_t>(r.RemainBytes()) > t; };
  // A ring kept from an earlier page counts as not yet allocated: the first block sizes it
  // for this page.
  auto unsized = [&](int ring) {
    const CZED_RingBuf& r = m_objRingBuf[ring];
    return r.IsEmpty() || (r.UsedBytes() == 0 && !r.IsHeadPending() && rp.dwReadLinesFromFW[ring] == 0);
  };
  auto endCode = [&]() -> DWORD { return rp.bLastPage && rp.bNoPaper ? QDRE_END_OF_JOB : QDRE_END_OF_PAGE; };
  auto received = [&]() {
    return static_cast<uint64_t>(rp.dwReadLinesFromFW[0]) + rp.dwReadLinesFromFW[1] + rp.dwReadLinesFromFW[2];
  };
  BYTE* dest = static_cast<BYTE*>(pDest);
  DWORD idle = 0;
  for (;;) {
    g_objDebug.PrintMask(kInfo,
                         "\t==>\t bEndOfPage[A](%d) ,bEndOfPage[B](%d) , [A].RemainBytes(%d) , [B].RemainBytes(%d)\n",
                         rp.bEndOfPage[0], rp.bEndOfPage[1], static_cast<int>(A.RemainBytes()),
                         static_cast<int>(B.RemainBytes()));
    const uint64_t before = received();
    // Refill.
    bool want = false;
    // Reading goes on while a side is unfinished and there is room. For 2550 bytes a line, 32 * L
    // is 81600, and exactly that much free space is not enough. In duplex one ring with room will
    // do, but with bySpecial1200 set B's room is left out.
    if (jpeg) {
      if (g->Duplex)
        want = (!rp.bEndOfPage[0] || !rp.bEndOfPage[1]) &&
               ((unsized(ZED_RB_A) && unsized(ZED_RB_B)) || roomFor(A, 32 * L) || (!special && roomFor(B, 32 * L)));
      else
        want = !rp.bEndOfPage[0] && (unsized(ZED_RB_A) || roomFor(A, 32 * L));
    } else if (g->Duplex) {
      want = (!rp.bEndOfPage[0] || !rp.bEndOfPage[1]) &&
             ((unsized(ZED_RB_A) && unsized(ZED_RB_B)) || roomFor(A, 32 * L) || (!special && roomFor(B, 32 * L)));
    } else {
      want = !rp.bEndOfPage[0] && (unsized(ZED_RB_A) || roomFor(A, (b16Bits ? 32 : 8) * L));
    }
    if (want) {
      BLK_ImgStatus blk;
      std::memset(&blk, 0, sizeof(blk));
      const BOOL ok = GetBlkImgFromFW(hDevice, g, &blk);
      // Copied before the result is tested, so that the error code of a failed block reaches the
      // caller.
      CopyBlkImgStatus(&blk, pStatus);
      if (!ok) return FALSE;
    }
    // Blocks without lines do not move the counts. A run of them longer than ZED_MAX_IDLE_PASSES
    // ends the request, and one pass with new lines starts the count again.
    if (received() == before) {
      if (++idle > ZED_MAX_IDLE_PASSES) {
        g_objDebug.PrintMask(kError, "\t==>\t bStopWhileFlag = %d \n", 1);
        return FailStatus(pStatus, QDRE_RINGBUF);
      }
    } else {
      idle = 0;
    }
    // A JPEG page is served only once it is whole, header written.
    if (jpeg && want) continue;

    // Serve.
    const bool back = rp.bReadBackImg != 0;
    g_objDebug.PrintMask(kInfo, back ? "\t==>\t ~if(!m_sQDRReadParam.bReadBackImg)//Read Back Side (Side B) \n"
                                     : "\t==>\t Read Front Side (Side A) \n");
    const int side = back ? ZED_RB_B : ZED_RB_A;
    CZED_RingBuf& r = m_objRingBuf[side];
    const bool ended = rp.bEndOfPage[side] != 0;
    if (jpeg && !ended) {
      // The page cannot be completed, and a part of it without its header is no use.
      g_objDebug.PrintMask(kError, "==> @@@@ JPEG page of side %s is not complete\n", RingName(side));
      return FailStatus(pStatus, QDRE_RINGBUF);
    }
    const DWORD u = r.UsedBytes();
    // On an ended side this asks whether the announced lines fit the page: an end of 3312 and a
    // start of 12 make 3300, which is compared with dwLines. Signed 64-bit values keep the
    // difference from wrapping.
    const bool pageEnds = ended && static_cast<int64_t>(g->dwLines) >=
                                       static_cast<int64_t>(rp.dwEndLines[side]) - rp.dwStartLines[side];
    DWORD take = 0;
    bool deliver = false;
    // For a request of 32768 bytes, 50000 stored bytes give 32768 and TRUE; 10000 wait for more
    // while the page runs, and are delivered with the end code once it has ended. An empty ring
    // also equals a request of 0 bytes, which is served after the page end alone.
    if (u > q) {
      take = q;
      deliver = true;
    } else if (u == q && (u != 0 || ended)) {
      take = q;
      deliver = true;
    } else if (ended) {
      take = u;  // the rest of the page, possibly nothing
      deliver = true;
    }
    if (deliver) {
      if (take != 0 && (!r.ReadData(dest, take) || r.LastCount() != take)) {
        g_objDebug.PrintMask(kError, "==> @@@@ RingBuf[%s].ReadData return FALSE\n", RingName(side));
        SetDelivered(pStatus, 0);
        return FailStatus(pStatus, QDRE_RINGBUF);
      }
      SetDelivered(pStatus, take);
      if (u > q) return TRUE;
      if (u == q && !pageEnds) return TRUE;
      if (side == ZED_RB_B) g_objDebug.PrintMask(kInfo, "\t==>\t End_OF_PAGE is happened\n");
      return FailStatus(pStatus, endCode());
    }
    if (!want) {
      // Nothing to serve and no room to read into: the request cannot be met.
      g_objDebug.PrintMask(kError, "==> @@@@ RingBuf[%s] cannot hold the request\n", RingName(side));
      return FailStatus(pStatus, QDRE_RINGBUF);
    }
    g_objDebug.PrintMask(kInfo, back ? "\t==>\t Read Back Side and going to While Loop\n"
                                     : "\t==>\t Read Front Side and going to While Loop\n");
  }
}

BOOL CZEDScanCtrl::ReadScanEx_B8S_DM_RB(HANDLE hDevice, QDR_ScInfo4ReadScan* pInfo, void* pDest,
                                        QDR_ImgStatus* pStatus) {
  return ServeBlockRequest(hDevice, pInfo, pDest, pStatus, FALSE);
}

// TRUE turns off the JPEG and bySpecial1200 branches and raises the simplex refill margin from 8
// lines to 32.
BOOL CZEDScanCtrl::ReadScanEx_B16S_DM_RB(HANDLE hDevice, QDR_ScInfo4ReadScan* pInfo, void* pDest,
                                         QDR_ImgStatus* pStatus) {
  return ServeBlockRequest(hDevice, pInfo, pDest, pStatus, TRUE);
}

BOOL CZEDScanCtrl::GetReadScanEx(HANDLE hDevice, const QDR_VndCmd* pCmd, QDR_ScInfo4ReadScan* g, void* pDest,
                                 QDR_ImgStatus* pStatus) {
  if (pCmd->byDTC != QDRC_BLOCK_IMAGE) {
    if (pCmd->byDTC == QDRC_LINE_IMAGE) g_objDebug.PrintMask(kInfo, "\t==>\t pCmd->byDTC == QDRC_LINE_IMAG \n");
    return FailStatus(pStatus, QDRE_WRONG_CODE);
  }
  const WORD q = pCmd->wDTQ;
  if (q != QDRD_8BITS_IMAGE_N_STATUS && q != QDRD_16BITS_IMAGE_N_STATUS) return FailStatus(pStatus, QDRE_WRONG_CODE);
  // Without a page to read (no scan parameters, or lines the device cannot send) nothing
  // can be served.
  if (g->dwLines == 0 || g->dwInLineBytes == 0 || g->dwOutLineBytes == 0 || g->dwOutLineBytes > g->dwInLineBytes) {
    g_objDebug.PrintMask(kError, "==> @@@@ no page to read (lines %u, line bytes %u/%u)\n",
                         static_cast<unsigned>(g->dwLines), static_cast<unsigned>(g->dwInLineBytes),
                         static_cast<unsigned>(g->dwOutLineBytes));
    return FailStatus(pStatus, QDRE_WRONG_CODE);
  }
  // The hardware JPEG path is 8 bits per sample.
  if (q == QDRD_16BITS_IMAGE_N_STATUS && g->dwEnableJPEGMode == 3) return FailStatus(pStatus, QDRE_WRONG_CODE);
  if (pDest == nullptr && pCmd->dwDataLength != 0) return FailStatus(pStatus, QDRE_NULL_BUFFER);
  g->dwOutRequestBytes = pCmd->dwDataLength;

  if (m_bNeedSendReadScanCmd) {
    g_objDebug.PrintMask(kInfo, "\t==>\t Protect ReadScanCmd\n");
    QDR_ImgStatus st;
    std::memset(&st, 0, sizeof(st));
    if (!IqyDeviceStatus(hDevice, &st)) {
      g_objDebug.PrintMask(kError, "==> @@@@ Get Device Status return FALSE\n");
      return FailStatus(pStatus, QDRE_STATUS_FAILED);
    }
    if (st.bySensorStatus == 0) {
      pStatus->dwLastErr = QDRE_NO_PAPER;
      return TRUE;
    }
    uint64_t length = static_cast<uint64_t>(g->dwLines) * g->dwOutLineBytes;
    if (g->Duplex) length *= 2;
    const DWORD announced = static_cast<DWORD>(std::min<uint64_t>(length, 0xFFFFFFFFull));
    QLX_Device_Status reply;
    std::memset(&reply, 0, sizeof(reply));
    if (q == QDRD_8BITS_IMAGE_N_STATUS) {
      g_objDebug.PrintMask(kInfo, "\t==>\t m_bNeedSendReadScanCmd = TRUE \n");
      m_objQLX.SendVendorCmd(hDevice, ZOP_READ, 0x04, 2, announced, &reply);
    } else {
      m_objQLX.SendVendorCmd(hDevice, ZOP_READ, 0x06, 0x12, announced, &reply);
    }
    // A reply with a device code (a jam, an open cover, a page refused) starts no page: the
    // request fails with that code at once, and the next one asks again.
    if (reply.dwLastErr != 0) {
      g_objDebug.PrintMask(kError, "==> @@@@ the read command is answered with 0x%.4X\n",
                           static_cast<unsigned>(reply.dwLastErr));
      return FailStatus(pStatus, IndexErr_QLX2QDR(reply.dwLastErr));
    }
    m_bNeedSendReadScanCmd = FALSE;
  }
  return q == QDRD_8BITS_IMAGE_N_STATUS ? ReadScanEx_B8S_DM_RB(hDevice, g, pDest, pStatus)
                                        : ReadScanEx_B16S_DM_RB(hDevice, g, pDest, pStatus);
}

BOOL CZEDScanCtrl::ReadScan(HANDLE hDevice, const QDR_VndCmd* pCmd, QDR_ScInfo4ReadScan* g, void* pDest,
                            QDR_ImgStatus* pStatus) {
  g->dwOutRequestBytes = pCmd->dwDataLength;
  if (pCmd->wDTQ != 3) return FailStatus(pStatus, QDRE_WRONG_CODE);
  return ReadScan_L8_RAW(hDevice, g, pDest, pStatus);
}

// Reads the whole line image in one transfer and hands out its first two lines, packed together.
// With L at 5000 and 4800 output bytes, the second line goes from offset 5000 to offset 4800, and
// 9600 bytes are reported.
BOOL CZEDScanCtrl::ReadScan_L8_RAW(HANDLE hDevice, QDR_ScInfo4ReadScan* g, void* pDest, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl:\t ReadScan_L8_RAW\t==>\t #### Start #### \n");
  const uint64_t L = g->dwInLineBytes;
  // Checked, with the other limits, before the command is sent: afterwards the device owes length
  // bytes, and they would have to be taken off the pipe.
  const uint64_t length = static_cast<uint64_t>(g->dwLines) * L;
  // Two lines are copied out: the page must have them and the request must hold them.
  if (g->dwLines < 2 || L == 0 || g->dwOutLineBytes > L || length > 0xFFFFFFFFull ||
      static_cast<uint64_t>(g->dwOutRequestBytes) < 2ull * g->dwOutLineBytes || pDest == nullptr) {
    g_objDebug.PrintMask(kError, "\t==>\t line image of %u lines cannot be served\n",
                         static_cast<unsigned>(g->dwLines));
    return FailStatus(pStatus, QDRE_WRONG_CODE);
  }
  g_objDebug.PrintMask(kInfo, "ReadScan_L8_RAW\t==>\t Vendor Cmd : OP(0x%X), DTC(%d), DTQ(%d), DataLength(%d) !\n",
                       0x28u, 3, 3, static_cast<int>(length));
  // The reply goes straight into the caller's status. Its error code is used when set, otherwise
  // the one of the transport.
  if (!m_objQLX.SendVendorCmd(hDevice, ZOP_READ, 0x03, 3, static_cast<DWORD>(length), pStatus->DeviceStatus())) {
    g_objDebug.PrintMask(kError, "\t==>\t Send SendVendorCmd command Failed!! \n");
    return FailStatus(pStatus, IndexErr_QLX2QDR(pStatus->dwLastErr != 0 ? pStatus->dwLastErr : m_objQLX.GetLastErr()));
  }
  BYTE* in = static_cast<BYTE*>(AllocBlock(static_cast<size_t>(length) + 16));
  if (in == nullptr) {
    g_objDebug.PrintMask(kError, "Create pInLineBuf was failed");
    // The data phase is still on its way; take it off the pipe so the next exchange is framed.
    CleanData(hDevice, static_cast<DWORD>(length));
    return FailStatus(pStatus, QDRE_NO_MEMORY);
  }
  // The full length is read although two lines are used, because bytes left on the pipe would be
  // taken for the answer to the next command.
  const BOOL ok = m_objQLX.GetVendorData(hDevice, in, static_cast<DWORD>(length));
  if (ok) {
    std::memcpy(pDest, in, g->dwOutLineBytes);
    std::memcpy(static_cast<BYTE*>(pDest) + g->dwOutLineBytes, in + L, g->dwOutLineBytes);
    SetDelivered(pStatus, 2 * g->dwOutLineBytes);
  }
  std::free(in);
  g_objDebug.ShowDeviceStatus(*pStatus);
  if (!ok) {
    g_objDebug.PrintMask(kError, "\t==>\t GetVendorData command Failed!! \n");
    return FailStatus(pStatus, IndexErr_QLX2QDR(m_objQLX.GetLastErr()));
  }
  g_objDebug.PrintMask(kInfo, "\t==>\t GetVendorData command Successed!! \n");
  return TRUE;
}
