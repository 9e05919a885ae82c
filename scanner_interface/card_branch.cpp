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
// The background estimate of the engine draws from a seeded generator: a fixed seed gives a
// page the same output on every run.
constexpr uint32_t kDewarpSeed = 1;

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

// Flattens the held page in place. A card of at most 2.5 inches is dewarped whole; on a wider
// page the card is looked for in a 2.5-inch strip (from 5.8 inches on the first side of a
// duplex pair, from the left edge on the second) when the page reaches that far, and on the
// whole page when it does not, since the card then lies anywhere on it. The engine gets the
// part inside a border of half a millimetre. An engine that finds nothing, or cannot take the
// depth, leaves the page as read.
void CScanner::DewarpCardPage(uint32_t W, uint32_t P, uint32_t X, uint32_t bits, uint32_t H) {
  const uint64_t m = static_cast<uint64_t>(X * 0.5 / 25.4);
  const uint64_t bpp = bits / 8;
  CardDewarpLib::CardDewarper engine;
  engine.SetRandomSeed(kDewarpSeed);
  // Dewarps `width` pixels of each line from pixel x0 and puts the flattened pixels back. The
  // border continues the page's outermost pixels: a border of one grey would give the engine
  // straight edges that it takes for the card's sides. The engine looks for a card standing
  // up: a part wider than high is handed over transposed, and its output transposed back.
  auto dewarp = [&](uint64_t x0, uint64_t width) -> int {
    const uint64_t rows = H + 2 * m, cols = width + 2 * m;
    // The engine takes 1 or 3 bytes a pixel: other depths it refuses itself.
    if (bpp == 0 || width == 0 || (x0 + width) * bpp > W || cols > INT32_MAX || rows > INT32_MAX)
      return CardDewarpLib::kDewarpBadArguments;
    const bool turned = cols > rows;
    const uint64_t partBytes = width * bpp;
    // Where pixel (x, y) of the bordered part lies in the engine's input.
    auto at = [&](uint64_t x, uint64_t y) { return (turned ? x * rows + y : y * cols + x) * bpp; };
    std::unique_ptr<BYTE[]> input = Buffer(rows, cols * bpp, 0);
    if (!input) return CardDewarpLib::kDewarpFailure;
    for (uint64_t y = 0; y < rows; ++y) {
      const BYTE* src = m_pbyPage + (y < m ? 0 : std::min<uint64_t>(y - m, H - 1)) * W + x0 * bpp;
      for (uint64_t x = 0; x < cols; ++x) {
        const uint64_t px = x < m ? 0 : std::min<uint64_t>(x - m, width - 1);
        std::memcpy(input.get() + at(x, y), src + px * bpp, bpp);
      }
    }
    int r = engine.SetInput(input.get(), static_cast<int>(turned ? rows : cols), static_cast<int>(turned ? cols : rows),
                            static_cast<int>(bpp));
    if (r == CardDewarpLib::kDewarpOk) r = engine.Dewarp();
    const BYTE* out = r == CardDewarpLib::kDewarpOk ? engine.GetOutput() : nullptr;
    if (r == CardDewarpLib::kDewarpOk && out == nullptr) r = CardDewarpLib::kDewarpFailure;
    if (r != CardDewarpLib::kDewarpOk) return r;
    // The output has the input's geometry: the part lies inside the same border.
    for (uint64_t line = 0; line < H; ++line) {
      BYTE* dst = m_pbyPage + line * W + x0 * bpp;
      if (!turned) {
        std::memcpy(dst, out + at(m, line + m), partBytes);
        continue;
      }
      for (uint64_t x = 0; x < width; ++x) std::memcpy(dst + x * bpp, out + at(x + m, line + m), bpp);
    }
    return r;
  };

  if (static_cast<double>(P) / X <= 2.5) {
    LogQDR("## QDR : Do Dewarp 2.5 inch ");
    const int result = dewarp(0, P);
    if (result != CardDewarpLib::kDewarpOk) LogQDR("## QDR: Card Dewarp Error: Error=%d", result);
    return;
  }

  LogQDR("## QDR : Do Dewarp Full Page");
  const uint64_t c = static_cast<uint64_t>(X * 5.8);
  const uint64_t s2 = static_cast<uint64_t>(X * 2.5 - X / 25.4);
  LogQDR("## QDR : Do Dewarp Cut Image");
  const bool strip = c + s2 <= P;
  const uint64_t from = strip && m_dwCardSide == 0 ? c : 0;
  LogQDR("## QDR : Do Dewarp use Libray");
  const int result = dewarp(from, strip ? s2 : P);
  LogQDR("## QDR : Do Dewarp Check Result");
  if (result != CardDewarpLib::kDewarpOk) LogQDR("## QDR : Card Dewarp Error: Error=%d", result);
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
