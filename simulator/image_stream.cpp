// The paper path: the feeder, the staged sheet and the sheets in the path, and the commands
// that move them (pick, start, stop, abort, eject, paper loop) and start a job (the line image
// and the image reads).
#include "simulator/image_stream.h"

#include <algorithm>
#include <cstring>

#include "simulator/device.h"
#include "simulator/scanner_commands.h"
#include "simulator/stream_internal.h"
#include "simulator/tables.h"

namespace fenro::sim {

namespace {

constexpr uint32_t kWrongCode = 0x201;

}  // namespace

// ---- the stream's state ---------------------------------------------------------------

uint8_t PaperSensor(bool feederHasPaper, bool sheetInPath) {
  return static_cast<uint8_t>((feederHasPaper || sheetInPath ? kSensorPaper : 0) |
                              (sheetInPath ? kSensorInPath : 0));
}

void ImageStream::LoadSheets(std::vector<Sheet> sheets) {
  uint8_t sensor = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    feeder_ = std::move(sheets);
    feedingJob_ = 0;
    staged_.reset();
    inPath_ = false;
    sensor = PaperSensor(!feeder_.empty(), false);
  }
  // Outside the stream's lock: command handlers take the device's lock, then the stream's.
  if (device_) {
    DeviceState s = device_->State();
    s.sensor = sensor;
    device_->SetState(s);
  }
}
size_t ImageStream::SheetsInFeeder() {
  std::lock_guard<std::mutex> g(mu_);
  return feeder_.size();
}
bool ImageStream::SheetStaged() {
  std::lock_guard<std::mutex> g(mu_);
  return staged_.has_value();
}
bool ImageStream::SheetInPath() {
  std::lock_guard<std::mutex> g(mu_);
  return staged_.has_value() || inPath_;
}
void ImageStream::SetOptions(const StreamOptions& o) {
  std::lock_guard<std::mutex> g(mu_);
  options_ = o;
}
StreamOptions ImageStream::Options() {
  std::lock_guard<std::mutex> g(mu_);
  return options_;
}
std::vector<Sheet> ImageStream::SheetsScanned() {
  std::lock_guard<std::mutex> g(mu_);
  return scanned_;
}
std::vector<Bytes> ImageStream::JpegFiles() {
  std::lock_guard<std::mutex> g(mu_);
  return jpegFiles_;
}
uint32_t ImageStream::Jobs() {
  std::lock_guard<std::mutex> g(mu_);
  return jobs_;
}

// The paper sensors as the replies show them, from the stream's state (both locks held).
void SyncSensor(ScannerDevice& d, bool feederHasPaper, bool sheetInPath) {
  d.LockedState().sensor = PaperSensor(feederHasPaper, sheetInPath);
}

namespace {

// The windows the scanner takes: lines of some bytes, within its bed and its long page.
bool WindowFits(const ScanParameterBlock& sp) {
  const SideFormat f = FormatOf(sp);
  return f.lineBytes != 0 && f.lines != 0 && f.lineBytes <= kMaxSideLineBytes &&
         static_cast<uint64_t>(f.left) + sp[kSpWidthPixels] <= kMaxSidePixels &&
         static_cast<uint64_t>(f.top) + f.lines <= kMaxSideLines;
}

}  // namespace

void InstallImageStream(ScannerDevice& device, ImageStream* st) {
  st->device_ = &device;
  auto reply = [](ScannerDevice&, const Command&) { return Outcome{}; };
  // Pick stages one sheet; a staged sheet is not picked twice; an empty feeder is no error
  // (the paper sensor tells the host).
  device.SetCommand(kOpCommand, 0x16, {[st](ScannerDevice& d, const Command&) {
                                         std::lock_guard<std::mutex> g(st->mu_);
                                         if (!st->staged_ && !st->feeder_.empty()) {
                                           st->staged_ = st->feeder_.front();
                                           st->feeder_.erase(st->feeder_.begin());
                                         }
                                         SyncSensor(d, !st->feeder_.empty(), st->staged_ || st->inPath_);
                                         return Outcome{};
                                       },
                                       nullptr});
  // Start feeds a sheet itself when none is staged.
  device.SetCommand(kOpCommand, 0x05, {[st](ScannerDevice& d, const Command&) {
                                         std::lock_guard<std::mutex> g(st->mu_);
                                         if (!st->staged_ && !st->feeder_.empty()) {
                                           st->staged_ = st->feeder_.front();
                                           st->feeder_.erase(st->feeder_.begin());
                                         }
                                         SyncSensor(d, !st->feeder_.empty(), st->staged_ || st->inPath_);
                                         return Outcome{};
                                       },
                                       nullptr});
  // Stop ends the job: what was not read is dropped and the job's sheets leave the path; a
  // sheet picked for a later job stays.
  device.SetCommand(kOpCommand, 0x06, {[st](ScannerDevice& d, const Command&) {
                                         std::lock_guard<std::mutex> g(st->mu_);
                                         st->inPath_ = false;
                                         st->feedingJob_ = 0;
                                         SyncSensor(d, !st->feeder_.empty(), st->staged_.has_value());
                                         Outcome o;
                                         o.dropQueued = true;
                                         return o;
                                       },
                                       nullptr});
  // Abort: no reply; the picked or scanned sheet leaves the path, the queue goes (unless told
  // to keep it) and a cancel record follows.
  device.SetCommand(kOpCommand, 0x07, {[st](ScannerDevice& d, const Command&) {
                                         std::lock_guard<std::mutex> g(st->mu_);
                                         st->staged_.reset();
                                         st->inPath_ = false;
                                         st->feedingJob_ = 0;
                                         SyncSensor(d, !st->feeder_.empty(), false);
                                         Outcome o;
                                         o.noReply = true;
                                         o.dropQueued = !st->options_.abortKeepsQueue;
                                         if (!st->options_.abortSilent)
                                           o.extraUnits.push_back(
                                               BlockRecord(kCodeCancelled, kKindStatus, 0, 0, 0, 0, 0, 0));
                                         return o;
                                       },
                                       nullptr});
  // Eject takes the picked sheet, or the one still in the path, out of the device.
  device.SetCommand(kOpCommand, 0x17, {[st](ScannerDevice& d, const Command&) {
                                         std::lock_guard<std::mutex> g(st->mu_);
                                         st->staged_.reset();
                                         st->inPath_ = false;
                                         st->feedingJob_ = 0;
                                         SyncSensor(d, !st->feeder_.empty(), false);
                                         return Outcome{};
                                       },
                                       nullptr});
  device.SetCommand(kOpCommand, 0x18, {reply, nullptr});

  // The line image: the first sheet's front lines in one data phase.
  device.SetCommand(kOpRead, 0x03, {[st](ScannerDevice& d, const Command& c) {
                                      Outcome o;
                                      auto p = d.Model().ScanParameters();
                                      if (!p) {
                                        o.deviceError = kWrongCode;
                                        return o;
                                      }
                                      std::lock_guard<std::mutex> g(st->mu_);
                                      const Sheet sheet = st->staged_ ? *st->staged_ : Sheet{};
                                      // A page the image read would refuse is refused here too, and
                                      // only the lines the read takes are drawn.
                                      SideFormat f = FormatOf(*p);
                                      if (!WindowFits(*p)) {
                                        o.deviceError = kWrongCode;
                                        return o;
                                      }
                                      f.lines = std::min<uint32_t>(f.lines, c.length / f.lineBytes + 1);
                                      o.data = RenderSide(sheet, 0, f).data;
                                      return o;
                                    },
                                    nullptr});

  // The image read: the job's blocks follow the reply, each made when the host reads it.
  auto imageRead = [st](ScannerDevice& d, const Command&) {
    Outcome o;
    auto p = d.Model().ScanParameters();
    if (!p) {
      o.deviceError = kWrongCode;
      return o;
    }
    const ScanParameterBlock& sp = *p;
    const uint32_t bits = sp[kSpPixelBits];
    const bool jpeg = sp[kSpCompression] == 3;
    if (!WindowFits(sp) || (jpeg && bits != 8 && bits != 24)) {
      o.deviceError = kWrongCode;
      return o;
    }
    std::array<uint8_t, 128> q = DefaultTables();
    if (auto t = d.Tables().QuantTables()) q = QuantisingTables(*t);

    std::lock_guard<std::mutex> g(st->mu_);
    const StreamOptions& opt = st->options_;
    if (opt.prebuilt) {
      // The sheet goes through; its blocks were built before.
      if (st->staged_) {
        st->staged_.reset();
        st->inPath_ = true;
      } else if (!st->feeder_.empty()) {
        st->feeder_.erase(st->feeder_.begin());
        st->inPath_ = true;
      }
      ++st->jobs_;
      o.noDataPhase = true;
      o.extraUnits = std::move(*st->options_.prebuilt);
      st->options_.prebuilt.reset();
      SyncSensor(d, !st->feeder_.empty(), st->inPath_);
      return o;
    }
    std::vector<Sheet> sheets;
    if (st->staged_) {
      sheets.push_back(*st->staged_);
      st->staged_.reset();
    } else if (!st->feeder_.empty()) {
      sheets.push_back(st->feeder_.front());
      st->feeder_.erase(st->feeder_.begin());
    }
    ++st->jobs_;
    st->feedingJob_ = st->jobs_;
    // The job's sheets are in the path while they are scanned, until the stop.
    if (!sheets.empty()) st->inPath_ = true;
    o.noDataPhase = true;
    const size_t firstFed = st->scanned_.size() + 1;
    st->scanned_.insert(st->scanned_.end(), sheets.begin(), sheets.end());
    o.stream = MakeJobSource(sp, std::move(sheets), opt, q, st, firstFed);
    SyncSensor(d, !st->feeder_.empty(), st->inPath_);
    return o;
  };
  device.SetCommand(kOpRead, 0x04, {imageRead, nullptr, true});
  device.SetCommand(kOpRead, 0x06, {imageRead, nullptr, true});
}

}  // namespace fenro::sim
