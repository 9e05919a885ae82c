// The card branch of ReadScanEx: a card is read as one whole page, flattened by the dewarping
// engine and then served from memory, by whole lines (optionally packed to 1 bit) or as the
// compressed page's stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/dewarp/card_dewarper.h"
#include "imaging/transforms/compress_page.h"
#include "scanner_interface/scanner.h"

namespace {

constexpr LONG kFeederDuplex = 0x0C;
constexpr LONG kMaxCardResolution = 1200;
constexpr BYTE kDropSample = 128;  // the bordered buffer's fill, the grey of no card
// The background estimate of the engine draws from a seeded generator: a fixed seed gives a
// page the same output on every run.
constexpr uint32_t kDewarpSeed = 1;

// Bytes of n pixels of a line of that depth.
uint64_t PixelBytes(uint64_t n, uint32_t bits) { return bits == 1 ? (n + 7) / 8 : n * bits / 8; }

// A working buffer: rows x rowBytes bytes, filled with one value. Empty when it cannot be had.
std::unique_ptr<BYTE[]> Buffer(uint64_t rows, uint64_t rowBytes, BYTE fill) {
  const uint64_t bytes = rows * rowBytes;
  if (rows != 0 && bytes / rows != rowBytes) return nullptr;
  if (bytes == 0 || bytes > SIZE_MAX) return nullptr;
  std::unique_ptr<BYTE[]> b(new (std::nothrow) BYTE[static_cast<size_t>(bytes)]);
  if (b) std::memset(b.get(), fill, static_cast<size_t>(bytes));
  return b;
}

}  // namespace

void CScanner::PackGrayToBW(const BYTE* pSrc, BYTE* pDst, DWORD dwSrcBytes, DWORD dwDstBytes, DWORD dwWidth) {
  if (pDst == nullptr) return;
  std::memset(pDst, 0, dwDstBytes);
  if (pSrc == nullptr) return;
  const uint64_t n = std::min<uint64_t>({dwWidth, dwSrcBytes, static_cast<uint64_t>(dwDstBytes) * 8});
  for (uint64_t i = 0; i < n; ++i)
    if (pSrc[i] > 128) pDst[i / 8] |= static_cast<BYTE>(0x80u >> (i % 8));
}

void CScanner::DropCardPage() {
  delete[] m_pbyPage;
  m_pbyPage = nullptr;
  m_dwCardPageBytes = 0;
  m_dwPageCount = 0;
  m_dwPageOffset = 0;
  m_dwPageLines = 0;
  m_bCardPageHeld = false;
  m_bCardPageCompressed = false;
}

void CScanner::ReadCardPage(CMethodFrame& frame, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead) {
  *pdwBytesRead = 0;
  // The geometry of what the scanner really sends: device control's adapted copy of the block
  // once it has one (a resolution it lacks is scanned at the next higher one).
  const QDR_ScParam_WIA* adjusted = m_objScanCtrl.AdjustedScParam();
  const QDR_ScParam_WIA& g = adjusted != nullptr ? *adjusted : m_sScParam;
  const uint32_t W = static_cast<uint32_t>(g.WidthBytes);
  const uint32_t P = static_cast<uint32_t>(g.WidthPixels);
  // The margins and the strip are sized by the resolution: one the scanner cannot have leaves
  // the page undewarped.
  const uint32_t X = g.Xresolution > 0 && g.Xresolution <= kMaxCardResolution ? static_cast<uint32_t>(g.Xresolution) : 0;
  const uint32_t bits = static_cast<uint32_t>(g.PixelBits);
  const uint32_t L = static_cast<uint32_t>(g.Lines);
  if (g.WidthBytes <= 0 || g.WidthPixels <= 0 || g.Lines <= 0 || g.PixelBits <= 0 ||
      static_cast<uint64_t>(W) * L > 0xFFFFFFFFull) {
    frame.Fail(SERR_INVALID_PARAMETER);
    return;
  }

  if (!m_bCardPageHeld) {
    DropCardPage();
    const DWORD request = W * L;
    std::unique_ptr<BYTE[]> page(new (std::nothrow) BYTE[request]);
    if (!page) {
      frame.Fail(SERR_OUT_OF_MEMORY);
      return;
    }
    LogQDR("## QDR : ==> GetReadScanEx_B8S ");
    const BOOL ok = Request(ZOP_READ, QDRC_BLOCK_IMAGE, QDRD_8BITS_IMAGE_N_STATUS, request, nullptr, page.get());
    DWORD last[4] = {};
    if (m_fnImageStatusHook)
      m_fnImageStatusHook(last);
    else
      m_objScanCtrl.GetImgStatus(last);
    if (!ok) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(last[0]));
      LogQDR("## QDR : @@ FALSE @@ ");
      // The end of the page or of the job still leaves the page read so far.
      if (last[0] != QDRE_END_OF_PAGE && last[0] != QDRE_END_OF_JOB) {
        frame.Fail(MapQDRError(last[0]));
        return;
      }
    }
    // Whole lines received; a count beyond the request is not believed.
    const uint32_t H = std::min(last[3], request) / W;
    LogQDR("## QDR : Height = %.4d ", static_cast<int>(H));
    m_pbyPage = page.release();
    m_dwCardPageBytes = request;
    m_dwPageLines = H;
    m_dwPageCount = 0;
    m_dwPageOffset = 0;
    m_bCardPageHeld = true;
    if (H > 0 && X > 0) DewarpCardPage(W, P, X, bits, H);
    if (m_bCompressPage) CompressCardPage(W, P, X, bits, H);
  }

  if (m_bCardPageCompressed) {
    const DWORD left = m_dwPageCount;
    if (left > dwBytes) {
      std::memcpy(pbyBuffer, m_pbyPage + m_dwPageOffset, dwBytes);
      m_dwPageOffset += dwBytes;
      m_dwPageCount -= dwBytes;
      *pdwBytesRead = dwBytes;
      return;
    }
    std::memcpy(pbyBuffer, m_pbyPage + m_dwPageOffset, left);
    *pdwBytesRead = left;
    DropCardPage();
    frame.Fail(SERR_ADF_END_OF_PAGE);
    return;
  }

  // Whole lines, as read or packed to 1 bit per sample.
  const bool pack = m_bPackGrayToBW != 0;
  const uint32_t lineOut = pack ? (W + 7) / 8 : W;
  const uint32_t n = dwBytes / lineOut;
  DWORD placed = 0;
  for (uint32_t i = 0; i < n && m_dwPageCount < m_dwPageLines; ++i) {
    const BYTE* line = m_pbyPage + static_cast<size_t>(m_dwPageCount) * W;
    if (pack)
      PackGrayToBW(line, pbyBuffer + placed, W, lineOut, W);
    else
      std::memcpy(pbyBuffer + placed, line, W);
    placed += lineOut;
    ++m_dwPageCount;
  }
  *pdwBytesRead = placed;
  if (m_dwPageCount >= m_dwPageLines) {
    DropCardPage();
    frame.Fail(SERR_ADF_END_OF_PAGE);
  }
}

// Flattens the held page in place. A card of at most 2.5 inches is dewarped whole inside a
// border of half a millimetre; on a wider page the card is looked for in a 2.5-inch strip
// (from 5.8 inches on the first side of a duplex pair, from the left edge on the second).
// An engine that finds nothing, or cannot take the depth, leaves the page as read.
void CScanner::DewarpCardPage(uint32_t W, uint32_t P, uint32_t X, uint32_t bits, uint32_t H) {
  const uint64_t m = static_cast<uint64_t>(X * 0.5 / 25.4);
  const uint64_t mb = PixelBytes(m, bits);
  const uint64_t rows = H + 2 * m;
  const int bpp = static_cast<int>(bits / 8);
  CardDewarpLib::CardDewarper engine;
  engine.SetRandomSeed(kDewarpSeed);
  auto run = [&](const BYTE* input, uint64_t width, uint64_t rowBytes) -> int {
    // The engine reads width x bytes-per-pixel bytes a row: more than the buffer holds is
    // refused here, as the engine refuses what it cannot take.
    if (bpp == 0 || width == 0 || width > INT32_MAX || rows > INT32_MAX || width * bpp > rowBytes)
      return CardDewarpLib::kDewarpBadArguments;
    int r = engine.SetInput(input, static_cast<int>(width), static_cast<int>(rows), bpp);
    if (r == CardDewarpLib::kDewarpOk) r = engine.Dewarp();
    if (r == CardDewarpLib::kDewarpOk && engine.GetOutput() == nullptr) r = CardDewarpLib::kDewarpFailure;
    return r;
  };

  if (static_cast<double>(P) / X <= 2.5) {
    // The page inside a border of the background grey, its outer m pixels left and right too.
    const uint64_t rowBytes = W;
    std::unique_ptr<BYTE[]> bordered = Buffer(rows, rowBytes, kDropSample);
    if (!bordered) return;
    for (uint64_t r = 0; r < H; ++r)
      if (2 * mb < W)
        std::memcpy(bordered.get() + (r + m) * rowBytes + mb, m_pbyPage + r * W + mb, W - 2 * mb);
    LogQDR("## QDR : Do Dewarp 2.5 inch ");
    const int result = run(bordered.get(), P, rowBytes);
    if (result != CardDewarpLib::kDewarpOk) {
      LogQDR("## QDR: Card Dewarp Error: Error=%d", result);
      return;
    }
    const uint64_t outRow = static_cast<uint64_t>(P) * bpp;
    const BYTE* out = engine.GetOutput();
    for (uint64_t r = 0; r < H; ++r) std::memcpy(m_pbyPage + r * W, out + (r + m) * outRow, std::min<uint64_t>(outRow, W));
    return;
  }

  LogQDR("## QDR : Do Dewarp Full Page");
  const uint64_t c = static_cast<uint64_t>(X * 5.8);
  const uint64_t s = static_cast<uint64_t>(X * 2.5);
  const uint64_t s2 = static_cast<uint64_t>(X * 2.5 - X / 25.4);
  const uint64_t stripBytes = PixelBytes(s, bits);
  std::unique_ptr<BYTE[]> strip = Buffer(rows, stripBytes, 0);
  if (!strip) return;
  LogQDR("## QDR : Do Dewarp Cut Image");
  // The cut: s' pixels of each line from its start pixel, clamped to the line, after m pixels
  // of margin in the strip's row.
  const uint64_t from = m_dwCardSide == 0 ? PixelBytes(c, bits) : 0;
  const uint64_t cutBytes = std::min<uint64_t>(PixelBytes(s2, bits), stripBytes > mb ? stripBytes - mb : 0);
  const uint64_t take = from < W ? std::min<uint64_t>(cutBytes, W - from) : 0;
  for (uint64_t r = 0; r < H && take > 0; ++r)
    std::memcpy(strip.get() + (r + m) * stripBytes + mb, m_pbyPage + r * W + from, take);
  LogQDR("## QDR : Do Dewarp use Libray");
  const int result = run(strip.get(), s, stripBytes);
  LogQDR("## QDR : Do Dewarp Check Result");
  if (result == CardDewarpLib::kDewarpOk) {
    // The flattened cut goes back where it came from.
    const BYTE* out = engine.GetOutput();
    const uint64_t outRow = s * bpp;
    for (uint64_t r = 0; r < H && take > 0; ++r)
      std::memcpy(m_pbyPage + r * W + from, out + (r + m) * outRow + mb, take);
  } else {
    LogQDR("## QDR : Card Dewarp Error: Error=%d", result);
  }
  // The two sides of a duplex sheet take their strips from opposite ends.
  if ((m_sScParam.ADF & kFeederDuplex) == kFeederDuplex) m_dwCardSide = m_dwCardSide == 0 ? 1 : 0;
}

// Replaces the held page with its compressed stream. A page the compressor refuses (too small
// for its stream, a depth it cannot take) is served as read, by lines.
void CScanner::CompressCardPage(uint32_t W, uint32_t P, uint32_t X, uint32_t bits, uint32_t H) {
  const uint64_t bytes = static_cast<uint64_t>(W) * H;
  if (bytes == 0) return;
  try {
    // The compressor works in its raster: it gets a copy, so that a refusal leaves the page.
    std::vector<BYTE> raster(m_pbyPage, m_pbyPage + bytes);
    std::unique_ptr<BYTE[]> out(new BYTE[bytes]);
    uint32_t produced = 0;
    const int ok = CompressPage(nullptr, raster.data(), P, H, static_cast<int>(X), static_cast<uint32_t>(bytes),
                                static_cast<uint8_t>(bits / 8), out.get(), static_cast<uint32_t>(bytes), &produced);
    if (ok == 0 || produced > bytes) {
      LogQDR("## QDR : CompressPage refused, page served as read");
      return;
    }
    delete[] m_pbyPage;
    m_pbyPage = out.release();
    m_dwCardPageBytes = static_cast<DWORD>(bytes);
    m_dwPageCount = produced;
    m_dwPageOffset = 0;
    m_bCardPageCompressed = true;
  } catch (...) {
    LogQDR("## QDR : CompressPage refused, page served as read");
  }
}
