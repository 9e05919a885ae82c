// Scan jobs run through the dispatcher as the scanner interface object runs them, against the
// simulated scanner's paper path and image stream. Header only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device_control/tests/scan_ctrl_fixture.h"
#include "simulator/image_stream.h"

namespace sctest {

struct PageGeometry {
  DWORD adf = 0x07;
  DWORD bits = 8;
  DWORD width = 64;  // pixels, a multiple of 32 so that no line is aligned further
  DWORD lines = 40;
  DWORD xres = 300;
  DWORD bedHeight = 11000;
  DWORD compression = 0;  // 3: hardware JPEG
  DWORD level = 0;
};

inline DWORD LineBytes(const PageGeometry& g) { return g.bits * g.width / 8; }

inline QDR_ScParam_WIA ScanBlock(const PageGeometry& g) {
  QDR_ScParam_WIA p;
  std::memset(&p, 0, sizeof(p));
  p.ADF = static_cast<LONG>(g.adf);
  p.BedHeight = static_cast<LONG>(g.bedHeight);
  p.SupportedCompressionType = static_cast<LONG>(g.level);
  p.WidthPixels = static_cast<LONG>(g.width);
  p.WidthBytes = static_cast<LONG>(LineBytes(g));
  p.Lines = static_cast<LONG>(g.lines);
  p.DataType = g.bits == 1 ? 1 : (g.bits == 24 || g.bits == 48) ? 3 : 2;
  p.PixelBits = static_cast<LONG>(g.bits);
  p.Xresolution = p.Yresolution = static_cast<LONG>(g.xres);
  p.Window.xExtent = static_cast<LONG>(g.width);
  p.Window.yExtent = static_cast<LONG>(g.lines);
  p.Compression = static_cast<LONG>(g.compression);
  p.MaxBufferSize = p.WidthBytes;
  return p;
}

struct PageRead {
  std::vector<BYTE> bytes;
  DWORD end = 0;  // the code that ended the page, or the failure
};

class ScanJob : public Connected {
 protected:
  void SetUp() override {
    Connected::SetUp();
    sc.SetFlag_CmdForFenro(TRUE);
    sc.SetFlag_CmdForFW(TRUE);
  }
  fenro::sim::ImageStream& stream() { return device().Stream(); }

  void LoadSheets(size_t n, uint32_t firstSeed = 1) {
    std::vector<fenro::sim::Sheet> s(n);
    for (size_t i = 0; i < n; ++i) s[i].seed = firstSeed + static_cast<uint32_t>(i);
    stream().LoadSheets(std::move(s));
  }

  // Pick, parameters, compression level, start: what comes before a page's reads.
  DWORD BeginPage(const PageGeometry& g) {
    QDR_ImgStatus s = sc.Run(ZOP_COMMAND, QDRC_PICK_MEDIA);
    if (s.dwLastErr != 0) return s.dwLastErr;
    QDR_ScParam_WIA p = ScanBlock(g);
    s = sc.Run(ZOP_WRITE, QDRC_SCAN_PARAM, 1, sizeof(p), &p);
    if (s.dwLastErr != 0) return s.dwLastErr;
    if (g.compression == 3) {
      BYTE level = static_cast<BYTE>(g.level);
      s = sc.Run(ZOP_WRITE, QDRC_Q_TABLE, 0, 1, &level);
      if (s.dwLastErr != 0) return s.dwLastErr;
    }
    return sc.Run(ZOP_COMMAND, QDRC_START_SCAN).dwLastErr;
  }

  // Reads until the page ends or a request fails; every request asks for `request` bytes.
  PageRead ReadPage(const PageGeometry& g, DWORD request, size_t maxRequests = 1000000) {
    PageRead r;
    const WORD q = (g.bits == 16 || g.bits == 48) ? 0x12 : 2;
    std::vector<BYTE> buf(request + 16, 0xEE);
    for (size_t i = 0; i < maxRequests; ++i) {
      QDR_ImgStatus s = sc.Run(ZOP_READ, QDRC_BLOCK_IMAGE, q, request, nullptr, buf.data());
      DWORD w[4];
      sc.GetImgStatus(w);
      if (s.dwLastErr == 0 || s.dwLastErr == QDRE_END_OF_PAGE || s.dwLastErr == QDRE_END_OF_JOB) {
        EXPECT_LE(w[3], request);
        r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + std::min(w[3], request));
      }
      if (s.dwLastErr != 0) {
        r.end = s.dwLastErr;
        return r;
      }
    }
    ADD_FAILURE() << "the page did not end";
    return r;
  }

  DWORD EndPage() { return sc.Run(ZOP_COMMAND, QDRC_STOP_SCAN).dwLastErr; }

  // The page the scanner scanned, as device control serves it.
  static std::vector<BYTE> Expected(const PageGeometry& g, uint32_t seed, int side) {
    fenro::sim::Sheet sheet;
    sheet.seed = seed;
    const auto p = fenro::sim::RenderSide(sheet, side, LineBytes(g), g.lines);
    return std::vector<BYTE>(p.data.begin(), p.data.end());
  }
};

}  // namespace sctest
