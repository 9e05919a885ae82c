// Image data through device control: a 600-dpi duplex colour letter page (5100 x 6600
// pixels, 24 bits, both sides) read from an in-process simulated scanner whose pages are
// built before the clock runs. Reports the image bytes handed to the caller per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "device_control/zed_block_reader.h"
#include "device_control/zed_scan_ctrl.h"
#include "platform/devio.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "simulator/wire.h"
#include "simulator/image_stream.h"
#include "simulator/test_device.h"

namespace {

constexpr DWORD kWidth = 5100, kLines = 6600, kBits = 24, kDpi = 600;
// 5100 pixels at 3 bytes make 15300 bytes, with no padding. This is the line as the caller gets
// it, and the final byte check counts in it.
constexpr DWORD kLineBytes = kWidth * kBits / 8;
// Rounds up to a multiple of 8: (5100 + 7) / 8 is 638, times 8 gives 5104 pixels. A device line is
// then 15312 bytes, 12 more than the caller's.
constexpr DWORD kDevWidth = (kWidth + 7) / 8 * 8;
constexpr DWORD kDevLineBytes = kDevWidth * kBits / 8;
constexpr DWORD kRequest = 64 * kLineBytes;  // the interface object reads some lines at a time

// The whole struct is cleared first, so fields not set here go out as zero and not as stack
// contents.
QDR_VndCmd Cmd(BYTE op, BYTE dtc, WORD q = 0, DWORD len = 0) {
  QDR_VndCmd c;
  std::memset(&c, 0, sizeof(c));
  c.dwSignature = 0x200;
  c.byOP = op;
  c.byDTC = dtc;
  c.wDTQ = q;
  c.dwDataLength = len;
  return c;
}

// The result is the error field of the status block, not what ZEDFlowCtrl returns. The block is
// cleared before the call, so 0 means that the call reported no error there. `w` carries data
// towards the scanner and `r` receives data from it.
DWORD Run(CZEDScanCtrl& sc, BYTE op, BYTE dtc, WORD q = 0, DWORD len = 0, void* w = nullptr, void* r = nullptr) {
  QDR_VndCmd c = Cmd(op, dtc, q, len);
  QDR_ImgStatus s;
  std::memset(&s, 0, sizeof(s));
  sc.ZEDFlowCtrl(&c, w, r, &s);
  return s.dwLastErr;
}

// Describes the page in the caller's units: 5100 pixels and unpadded lines. The 8-pixel alignment
// of the device is left out here and patched only into the copy from which the blocks are built.
QDR_ScParam_WIA Letter() {
  QDR_ScParam_WIA p;
  std::memset(&p, 0, sizeof(p));
  p.ADF = 0x0F;  // duplex, one sheet
  p.BedHeight = 11000;
  p.WidthPixels = kWidth;
  p.WidthBytes = kLineBytes;
  p.Lines = kLines;
  p.DataType = 3;
  p.PixelBits = kBits;
  p.Xresolution = p.Yresolution = kDpi;
  p.Window.xExtent = kWidth;
  p.Window.yExtent = kLines;
  p.MaxBufferSize = kLineBytes;
  return p;
}

void BM_DuplexColourLetterPage(benchmark::State& state) {
  platform::RegisterDeviceFiles();
  fenro::sim::TestDevice td;
  fenro::sim::StreamOptions o;
  o.interleave = fenro::sim::kABAB;
  o.blockLines = 127;  // the largest interleaved block
  td.device().Stream().SetOptions(o);
  fenro::sim::Sheet sheet;
  // Rendered with the device's line of 15312 bytes, since the simulated blocks carry padded lines.
  // The images are held by shared pointers, so copying the sheet for each job does not copy the
  // pixels.
  sheet.front = std::make_shared<fenro::sim::PageImage>(fenro::sim::RenderSide(fenro::sim::Sheet{1, {}, {}}, 0, kDevLineBytes, kLines));
  sheet.back = std::make_shared<fenro::sim::PageImage>(fenro::sim::RenderSide(fenro::sim::Sheet{1, {}, {}}, 1, kDevLineBytes, kLines));

  HANDLE h = CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 4, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    state.SkipWithError("no simulated device");
    return;
  }
  CZEDScanCtrl sc;
  Run(sc, ZOP_COMMAND, QDRC_INITIALIZEDRIVER);
  // The connect command takes the address of a handle variable. The handle is only lent: this
  // function closes it itself, after the driver has been terminated.
  HANDLE lent = h;
  Run(sc, ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &lent);
  sc.SetFlag_CmdForFenro(TRUE);
  sc.SetFlag_CmdForFW(TRUE);
  std::vector<BYTE> dest(kRequest);
  QDR_ScParam_WIA p = Letter();
  // The blocks the scanner sends for the page, built once; each job gets a fresh copy
  // while the clock is stopped.
  std::vector<uint32_t> fields(46);
  // The parameter block is copied over the 46 words, so it must not be larger than 184 bytes. The
  // two words below are patched after the copy, or it would overwrite them.
  std::memcpy(fields.data(), &p, sizeof(p));
  fields[15] = kDevWidth;  // the device sends lines aligned to 8 pixels
  fields[16] = kDevLineBytes;
  const std::vector<fenro::sim::Bytes> blocks = fenro::sim::BuildImageStream(fields, {sheet}, o);
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Copying the blocks moves some 202 MB of image lines (2 x 15312 x 6600 bytes), which would
    // otherwise count as time spent in device control.
    state.PauseTiming();
    td.device().Stream().LoadSheets({sheet});
    o.prebuilt = std::make_shared<std::vector<fenro::sim::Bytes>>(blocks);
    td.device().Stream().SetOptions(o);
    state.ResumeTiming();
    // Each side goes through its own pick, parameter, start, read and stop sequence, though both
    // come from the one sheet loaded above.
    for (int side = 0; side < 2; ++side) {
      Run(sc, ZOP_COMMAND, QDRC_PICK_MEDIA);
      Run(sc, ZOP_WRITE, QDRC_SCAN_PARAM, 1, sizeof(p), &p);
      Run(sc, ZOP_COMMAND, QDRC_START_SCAN);
      for (;;) {
        // Asks for 64 lines at a time. With full reads a side takes 104 requests: 103 bring 6592
        // lines and the last brings the remaining 8.
        const DWORD e = Run(sc, ZOP_READ, QDRC_BLOCK_IMAGE, 2, kRequest, nullptr, dest.data());
        DWORD w[4];
        sc.GetImgStatus(w);
        // Added before the status is looked at, so that bytes arriving together with an
        // end-of-page or end-of-job status are counted too.
        bytes += w[3];
        benchmark::DoNotOptimize(dest.data());
        // The two end codes must be tested before the general check below, which treats every
        // other non-zero status as a failed read.
        if (e == QDRE_END_OF_PAGE || e == QDRE_END_OF_JOB) break;
        if (e != 0) {
          state.SkipWithError("a read failed");
          CloseHandle(h);
          return;
        }
      }
      Run(sc, ZOP_COMMAND, QDRC_STOP_SCAN);
    }
  }
  // Each iteration must deliver 2 x 15300 x 6600 = 201,960,000 bytes. Lines passed on with their
  // padding would give 202,118,400, so this catches wrong line widths as well as missing data.
  if (bytes != static_cast<uint64_t>(state.iterations()) * 2 * kLineBytes * kLines)
    state.SkipWithError("pages came short");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  Run(sc, ZOP_COMMAND, QDRC_TERMINATE_DRIVER);
  CloseHandle(h);
}
// Wall time is used because the calling thread also waits for data, and its CPU time alone would
// leave that out.
BENCHMARK(BM_DuplexColourLetterPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same page with the socket link left out: a device file served in this process from
// the prebuilt blocks, answering each command packet with a status reply. What remains is
// device control itself (transport, chip layer, block reader, ring buffers, dispatcher).
class BlockServer : public platform::FileObject {
 public:
  explicit BlockServer(std::shared_ptr<const std::vector<fenro::sim::Bytes>> blocks) : blocks_(std::move(blocks)) {}

  // Takes either a command packet or the payload of an earlier write command. While payload is
  // outstanding the bytes are only counted off and not parsed, so image parameters cannot be
  // mistaken for a command.
  BOOL Write(LPCVOID buffer, DWORD n, LPDWORD written, LPOVERLAPPED ov) override {
    const auto* p = static_cast<const uint8_t*>(buffer);
    if (dataLeft_ > 0) {
      // The counter is unsigned, so the subtraction is capped: a packet longer than the remaining
      // payload leaves 0 and does not wrap round.
      dataLeft_ -= std::min(dataLeft_, n);
    } else if (auto c = fenro::sim::ParseCommand(p, n)) {
      // Command codes 0x07 and 0x33 get no reply. One queued for them would stay at the front and
      // be read as the answer to the next command.
      const bool answered = !(c->op == fenro::sim::kOpCommand && (c->code == 0x07 || c->code == 0x33));
      if (answered) {
        fenro::sim::Reply r;
        r.sensor = 0x02;
        const auto bytes = fenro::sim::EncodeReply(r);
        queue_.push_back(Item{fenro::sim::Bytes(bytes.begin(), bytes.end()), nullptr, 0});
      }
      if (c->op == fenro::sim::kOpWrite) dataLeft_ = c->length;
      // Queues the whole stream, both sides, behind the status reply. The items only point at the
      // shared blocks, so no image data is copied here.
      if (c->op == fenro::sim::kOpRead && (c->code == 0x04 || c->code == 0x06))
        for (const auto& b : *blocks_) queue_.push_back(Item{{}, &b, 0});
    }
    return Done(n, written, ov);
  }

  // Serves at most one queued item per call, so a reply and a block are not joined. A 100-byte
  // item read with a 64-byte buffer gives 64 bytes, then 36. An empty queue gives success with 0
  // bytes and does not wait.
  BOOL Read(LPVOID buffer, DWORD n, LPDWORD read, LPOVERLAPPED ov) override {
    DWORD got = 0;
    if (!queue_.empty()) {
      Item& it = queue_.front();
      const fenro::sim::Bytes& b = it.ref != nullptr ? *it.ref : it.own;
      got = static_cast<DWORD>(std::min<size_t>(n, b.size() - it.off));
      std::memcpy(buffer, b.data() + it.off, got);
      it.off += got;
      // Removed only after the copy, because `b` may refer to bytes held inside this item.
      if (it.off == b.size()) queue_.pop_front();
    }
    return Done(got, read, ov);
  }

 private:
  // Holds either its own bytes (a reply, with `ref` null) or a pointer to a shared block. `off` is
  // how far earlier reads have got.
  struct Item {
    fenro::sim::Bytes own;
    const fenro::sim::Bytes* ref;
    size_t off;
  };
  // Completes the request on the spot: it fills in the overlapped result and signals its event, so
  // a caller that waits on the event goes straight on.
  static BOOL Done(DWORD n, LPDWORD count, LPOVERLAPPED ov) {
    if (count != nullptr) *count = n;
    if (ov != nullptr) {
      ov->Internal = 0;
      ov->InternalHigh = n;
      if (ov->hEvent != nullptr) SetEvent(ov->hEvent);
    }
    return TRUE;
  }
  // Keeps the blocks alive for as long as queued items point into them.
  std::shared_ptr<const std::vector<fenro::sim::Bytes>> blocks_;
  std::deque<Item> queue_;
  DWORD dataLeft_ = 0;
};

// The scan controller, told to use another handle once it accepted the simulated device.
class BenchScanCtrl : public CZEDScanCtrl {
 public:
  // Swaps the handle without closing the old one. The caller keeps both and has to close both.
  void UseHandle(HANDLE h) { m_hDevice = h; }
};

// The connection is made through the simulated device, and only then is the handle exchanged for
// the in-process server.
void BM_DuplexColourLetterPageInProcess(benchmark::State& state) {
  platform::RegisterDeviceFiles();
  fenro::sim::TestDevice td;  // only for the identity check of the connection
  fenro::sim::StreamOptions o;
  o.interleave = fenro::sim::kABAB;
  o.blockLines = 127;
  fenro::sim::Sheet sheet;
  sheet.front = std::make_shared<fenro::sim::PageImage>(fenro::sim::RenderSide(fenro::sim::Sheet{1, {}, {}}, 0, kDevLineBytes, kLines));
  sheet.back = std::make_shared<fenro::sim::PageImage>(fenro::sim::RenderSide(fenro::sim::Sheet{1, {}, {}}, 1, kDevLineBytes, kLines));
  QDR_ScParam_WIA p = Letter();
  std::vector<uint32_t> fields(46);
  std::memcpy(fields.data(), &p, sizeof(p));
  fields[15] = kDevWidth;
  fields[16] = kDevLineBytes;
  auto blocks = std::make_shared<const std::vector<fenro::sim::Bytes>>(fenro::sim::BuildImageStream(fields, {sheet}, o));

  HANDLE real = CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 4, nullptr);
  if (real == INVALID_HANDLE_VALUE) {
    state.SkipWithError("no simulated device");
    return;
  }
  BenchScanCtrl sc;
  Run(sc, ZOP_COMMAND, QDRC_INITIALIZEDRIVER);
  HANDLE lent = real;
  Run(sc, ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &lent);
  HANDLE local = platform::MakeHandle(std::make_shared<BlockServer>(blocks));
  sc.UseHandle(local);
  sc.SetFlag_CmdForFenro(TRUE);
  sc.SetFlag_CmdForFW(TRUE);
  std::vector<BYTE> dest(kRequest);
  uint64_t bytes = 0;
  // No pause in the timing is needed here: the server queues pointers to the same blocks for each
  // job, so nothing is reloaded or copied between iterations.
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      Run(sc, ZOP_COMMAND, QDRC_PICK_MEDIA);
      Run(sc, ZOP_WRITE, QDRC_SCAN_PARAM, 1, sizeof(p), &p);
      Run(sc, ZOP_COMMAND, QDRC_START_SCAN);
      for (;;) {
        const DWORD e = Run(sc, ZOP_READ, QDRC_BLOCK_IMAGE, 2, kRequest, nullptr, dest.data());
        DWORD w[4];
        sc.GetImgStatus(w);
        bytes += w[3];
        benchmark::DoNotOptimize(dest.data());
        if (e == QDRE_END_OF_PAGE || e == QDRE_END_OF_JOB) break;
        if (e != 0) {
          state.SkipWithError("a read failed");
          sc.UseHandle(real);
          CloseHandle(local);
          CloseHandle(real);
          return;
        }
      }
      Run(sc, ZOP_COMMAND, QDRC_STOP_SCAN);
    }
  }
  if (bytes != static_cast<uint64_t>(state.iterations()) * 2 * kLineBytes * kLines)
    state.SkipWithError("pages came short");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The connected handle is put back first, so that the terminate command goes to the device the
  // controller was connected to and the local handle is no longer in use when it is closed.
  sc.UseHandle(real);
  Run(sc, ZOP_COMMAND, QDRC_TERMINATE_DRIVER);
  CloseHandle(local);
  CloseHandle(real);
}
BENCHMARK(BM_DuplexColourLetterPageInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
