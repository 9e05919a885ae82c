// What the image stream's files share: the block records of the wire, the document page's
// drawing, the quantisation tables and the job that makes a scan's blocks as they are read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "simulator/image_stream.h"
#include "simulator/scanner_commands.h"
#include "simulator/wire.h"

namespace fenro::sim {

class ScannerDevice;
class UnitSource;

// Kinds of block record (bySensorStatus) and the flag of a multi-page job's last sheet.
constexpr uint8_t kKindRaw = 1;
constexpr uint8_t kKindJpeg = 2;
constexpr uint8_t kKindPageFlag = 3;
constexpr uint8_t kKindStatus = 4;
constexpr uint8_t kNoPaperFollows = 0x80;

struct JobType {
  bool multi = false;
  bool duplex = false;
};
// The job from the feeder word, with the colour-dropout and option bits taken out.
JobType DecodeJob(uint32_t adf);

// A 16-byte block record, and the 48-byte record of a JPEG slice.
Bytes BlockRecord(uint32_t err, uint8_t sensor, uint8_t buttons, uint8_t pageCount, uint8_t lineCase,
                  uint8_t lines, uint16_t skip, uint32_t total);
Bytes JpegRecord(uint8_t sensor, uint8_t pageCount, uint8_t lineCase, uint32_t total, uint32_t size,
                 uint16_t info, uint16_t number, uint32_t lines);

// Line y of the document page of `seed` and `side`, `width` pixels in RGB, on a page of
// `lines` lines at `dpi`.
void DocumentLine(uint32_t seed, int side, uint32_t width, uint32_t lines, uint32_t dpi, uint32_t y, uint8_t* rgb);

// The lines of a PNM page, read from its file as they are scanned.
class PageFile {
 public:
  PageFile(int fd, uint64_t offset, uint32_t lineBytes, uint32_t lines, bool swap16)
      : fd_(fd), offset_(offset), lineBytes_(lineBytes), lines_(lines), swap16_(swap16) {}
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  // Line y into `out` (lineBytes bytes); false when the file no longer holds it.
  bool Line(uint32_t y, uint8_t* out) const;

 private:
  int fd_;
  uint64_t offset_;
  uint32_t lineBytes_, lines_;
  bool swap16_;
};

// The scanner's quantisation tables before the host sent any, and those it quantises with for
// the tables it was sent (natural order, luminance then chrominance).
std::array<uint8_t, 128> DefaultTables();
std::array<uint8_t, 128> QuantisingTables(const std::array<uint8_t, 128>& sent);

// The paper sensors as the replies show them (the device's and the stream's locks held).
void SyncSensor(ScannerDevice& d, bool feederHasPaper, bool sheetInPath);

// The blocks of one job, made as the host reads them. `record`: the stream whose feeder gives a
// multi-page job its later sheets, which keeps the JPEG files and takes back the sheets a fault
// left unfed (its lock held by the caller); without one the job is `sheets`. `firstFed`: the
// count of sheets fed, with the job's first one.
std::shared_ptr<UnitSource> MakeJobSource(const ScanParameterBlock& sp, std::vector<Sheet> sheets,
                                          const StreamOptions& opt, const std::array<uint8_t, 128>& q,
                                          ImageStream* record, size_t firstFed);

}  // namespace fenro::sim
