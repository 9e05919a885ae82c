// The scanner's paper path and image stream: sheets in the feeder, pick, start, stop, abort,
// eject, and the blocks a job sends after the read command (a status record, then lines of
// the front and back side in one of four interleave patterns, or hardware-JPEG slices), the
// page-flag records of multi-page jobs, and the faults of a feeder (jam, multi-feed, open
// cover, empty feeder) as device codes. Every byte is encoded here from the byte tables.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simulator/scanner_commands.h"
#include "simulator/wire.h"

namespace fenro::sim {

class ScannerDevice;

// Interleave of a duplex page's lines (the block's byBlockLineCase).
enum : uint8_t { kAllA = 0, kABAB = 1, kBABA = 2, kAllB = 3 };

// Device codes the feeder reports.
constexpr uint32_t kCodeCoverOpen = 0x101;
constexpr uint32_t kCodePickFailed = 0x102;
constexpr uint32_t kCodeJam = 0x103;
constexpr uint32_t kCodeNoPaper = 0x108;
constexpr uint32_t kCodeMultiFeed = 0x10E;
constexpr uint32_t kCodeCancelled = 0x121;

// The largest side the simulated scanner sends: its bed, 8.96 inches wide, by its long page,
// 34 inches, at its highest resolution (600 dpi), in lines of up to 48 bits a pixel.
constexpr uint32_t kMaxSidePixels = 5376;
constexpr uint32_t kMaxSideLines = 20400;
constexpr uint32_t kMaxSideLineBytes = kMaxSidePixels * 6;

class PageFile;

// One side of a sheet as raw bytes: `lines` lines of `lineBytes` bytes, held in `data` or, when
// `file` is set, read from the file as they are scanned.
struct PageImage {
  uint32_t lineBytes = 0;
  uint32_t lines = 0;
  Bytes data;
  // Bits of a pixel, where the scan's window begins (0: those of the scan).
  uint32_t pixelBits = 0;
  std::shared_ptr<const PageFile> file;
};

// A binary PNM as the scanner sends its lines: P4 (bits as in the file), P5 grey or P6
// colour at 8 bits, or at 16 bits with each sample turned little-endian, at most
// kMaxSidePixels by kMaxSideLines. nullopt when the file is not one; `error` then says why.
// OpenPnm checks the file and reads its lines only as they are scanned; LoadPnm reads them all.
std::optional<PageImage> OpenPnm(const std::string& path, std::string* error = nullptr);
std::optional<PageImage> LoadPnm(const std::string& path, std::string* error = nullptr);

struct Sheet {
  uint32_t seed = 0;  // the test pattern or document of a side without an image
  std::shared_ptr<const PageImage> front;
  std::shared_ptr<const PageImage> back;
  bool document = false;  // a side without an image is a document page, not the pattern
};

// The test pattern: byte i of line y of a side. Smooth, so that JPEG keeps it well.
uint8_t PatternByte(uint32_t seed, int side, uint32_t y, uint32_t i);

// How the scanner sends a side: bytes per line, lines, bits per pixel (1, 8, 16, 24 or 48),
// resolution (the document page is laid out in inches) and the window's left and top edge on
// the page, in pixels.
struct SideFormat {
  uint32_t lineBytes = 0;
  uint32_t lines = 0;
  uint32_t pixelBits = 8;
  uint32_t dpi = 300;
  uint32_t left = 0;
  uint32_t top = 0;
};
SideFormat FormatOf(const ScanParameterBlock& sp);

// Line y of a side as the scanner scans it: the window's line of the sheet's image, cut or
// padded with white (0xFF, or 0 in 1-bit lines, where 1 is dark), or of its document page (a
// page that reaches to the window's right and bottom edge), or the test pattern (drawn in the
// scan's own lines). `out` takes lineBytes bytes.
void RenderLine(const Sheet& sheet, int side, const SideFormat& format, uint32_t y, uint8_t* out);
// A whole side so.
PageImage RenderSide(const Sheet& sheet, int side, const SideFormat& format);
PageImage RenderSide(const Sheet& sheet, int side, uint32_t lineBytes, uint32_t lines);

struct StreamOptions {
  uint8_t interleave = kABAB;  // duplex: kABAB/kBABA per line, kAllA/kAllB whole blocks A- or B-first
  uint32_t blockLines = 32;    // lines of a side in a block
  uint16_t skipLines = 0;      // front lines sent above the page and dropped by the host
  // A feeder fault: sheet `faultSheet` (0-based, of the job), or the sheet that is the
  // `faultAtFed`th fed since the device started (1-based), sends `faultAfterBlocks` blocks,
  // then a block record with `faultCode` and nothing more. The job's sheets not yet fed stay
  // in the feeder, and the faulty one goes back to it when none of its blocks went out.
  std::optional<uint32_t> faultSheet;
  std::optional<uint32_t> faultAtFed;
  uint32_t faultAfterBlocks = 0;
  uint32_t faultCode = kCodeJam;
  // The device stops sending after this many blocks of the job (it never answers again).
  std::optional<uint32_t> stallAfterBlocks;
  // Abort: true keeps what was queued ahead of the cancel record; silent sends no record.
  bool abortKeepsQueue = false;
  bool abortSilent = false;
  // Changes each block before it is sent: (index in the job, record bytes, data bytes).
  std::function<void(uint32_t, Bytes&, Bytes&)> mutate;
  // Bytes of JPEG data per slice when the page has no restart interval.
  uint32_t jpegChunk = 4096;
  // Keep the JPEG file of every side scanned (JpegFiles), for comparison.
  bool keepJpegFiles = true;
  // Blocks built beforehand: the next image read sends these (and uses them up) instead of
  // making its own, so that a benchmark measures the host and not the simulator.
  std::shared_ptr<std::vector<Bytes>> prebuilt;
};

// The blocks a job sends for the given scan-parameter block, sheets and options, all at once
// (what the image read sends as the host reads; nothing is taken from the feeder).
std::vector<Bytes> BuildImageStream(const std::vector<uint32_t>& scanFields, const std::vector<Sheet>& sheets,
                                    const StreamOptions& options);

// The paper sensors every reply carries (byte 4): a sheet in the device (in the feeder,
// picked, or being scanned) and a sheet in the paper path (picked, or being scanned until the
// stop, abort or eject). A sheet in the path never lights the low-nibble path sensors, which
// the host reads as a jam.
constexpr uint8_t kSensorPaper = 0x02;
constexpr uint8_t kSensorInPath = 0x20;
uint8_t PaperSensor(bool feederHasPaper, bool sheetInPath);

class ImageStream {
 public:
  // Replaces the feeder's sheets (no sheet stays picked or in the path) and sets the paper
  // sensors to match; call it between commands.
  void LoadSheets(std::vector<Sheet> sheets);
  size_t SheetsInFeeder();
  bool SheetStaged();
  bool SheetInPath();
  void SetOptions(const StreamOptions& o);
  StreamOptions Options();
  // Sheets fed through the scanner, in order, and the JPEG files each served side encodes
  // (whole files with their own header, for comparison).
  std::vector<Sheet> SheetsScanned();
  std::vector<Bytes> JpegFiles();
  uint32_t Jobs();

 private:
  friend void InstallImageStream(ScannerDevice& device, ImageStream* stream);
  friend class JobSource;
  std::mutex mu_;
  std::vector<Sheet> feeder_;
  std::optional<Sheet> staged_;
  bool inPath_ = false;  // the last job's sheets are still in the path (until stop, abort, eject)
  ScannerDevice* device_ = nullptr;
  StreamOptions options_;
  std::vector<Sheet> scanned_;
  std::vector<Bytes> jpegFiles_;
  uint32_t jobs_ = 0;
  uint32_t feedingJob_ = 0;  // the multi-page job that may still feed sheets, until its stop or abort
};

// Adds pick, start, stop, abort, eject, paper loop and the image reads to the command table.
void InstallImageStream(ScannerDevice& device, ImageStream* stream);

// Encodes an 8-bit grey (nf 1) or RGB (nf 3) image as baseline JPEG with the given tables
// (luminance then chrominance, natural order) and restart interval in MCUs (0: none).
Bytes EncodeJpeg(const Bytes& pixels, uint32_t width, uint32_t height, int nf, const uint8_t* qtables,
                 uint32_t restartMcus);

}  // namespace fenro::sim
