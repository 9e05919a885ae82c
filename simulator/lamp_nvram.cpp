/*
 * Keeps the lamp, calibration, side-edge and NVRAM records behind one mutex and serves them to the
 * host through handlers placed in the device's command table. A write passes through two handlers:
 * the first checks qualifier and length before any data, the second stores the bytes. A read is
 * checked and answered in one. Accessors hand out copies taken under the same mutex. Once UseFile
 * has accepted a path, changes to the NVRAM are also copied to that file.
 */
#include "simulator/lamp_nvram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "simulator/device.h"

namespace fenro::sim {

namespace {

constexpr uint32_t kWrongCode = 0x201;  // the device does not take the command so

// The bits above the low four pick the resolution, the low four the carriage: 0x32 passes as 3 and
// 2, while 0x30 and 0x61 fail.
bool IsResolutionQualifier(uint16_t q) {
  const unsigned res = q >> 4, carriage = q & 0x0F;
  return res >= 1 && res <= 5 && (carriage == 1 || carriage == 2);
}

// Precondition: b holds at least 16 bytes, so the lamp records start zero-filled at that size and
// not empty.
std::array<uint32_t, 4> Words(const Bytes& b) {
  std::array<uint32_t, 4> w{};
  for (size_t i = 0; i < 4; ++i) w[i] = GetU32(&b[4 * i]);
  return w;
}

// pwrite may take fewer bytes than asked, so pointer, count and offset all move on by what it
// took. With n of 0 this succeeds without a call.
bool WriteAll(int fd, const uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t k = pwrite(fd, p, n, at);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
    at += k;
  }
  return true;
}

// The lengths a fixed record must be announced with; 0 = not a command of this group.
uint32_t FixedLength(const Command& c) {
  switch (c.code) {
    case kCodeLamp: return c.qualifier == 1 || c.qualifier == 2 ? kLampRecordBytes : 0;
    case kCodeCalibParam: return IsResolutionQualifier(c.qualifier) ? kCalibParamBytes : 0;
    // Other qualifiers of this code name an image, which has no fixed length, so a write to them
    // gets 0 here and is refused.
    case kCodeSideEdge: return c.qualifier == 1 ? kSideEdgeBytes : 0;
    default: return 0;
  }
}

bool NVRAMInRange(const Command& c) {
  // The sum is made in 64 bits so that a huge length cannot wrap to a small one. Address 0x12BF
  // with length 1 ends at 0x12C0 and passes; length 2 does not.
  return static_cast<uint64_t>(c.qualifier) + c.length <= kNVRAMBytes;
}

}  // namespace

// Depends on its arguments alone, modulo 256, so an image reads the same each time. Code 0x1F, q
// 0x11, i 2 gives 6 + 496 + 17 = 519, stored as 7.
uint8_t CalibImageByte(uint8_t code, uint16_t q, size_t i) {
  return static_cast<uint8_t>(i * 3 + code * 16 + q);
}

LampNvram::LampNvram()
    : lamp_(kLampRecordBytes, 0), offTimer_(kLampRecordBytes, 0), nvram_(kNVRAMBytes, 0) {}

std::array<uint32_t, 4> LampNvram::LampWords() {
  std::lock_guard<std::mutex> g(mu_);
  return Words(lamp_);
}

// Takes no lock here: LampWords locks mu_, which is not recursive, and w is a copy.
bool LampNvram::LampOn() {
  const auto w = LampWords();
  return w[0] != 0 || w[2] != 0;
}

std::array<uint32_t, 4> LampNvram::OffTimerWords() {
  std::lock_guard<std::mutex> g(mu_);
  return Words(offTimer_);
}

Bytes LampNvram::NVRAM() {
  std::lock_guard<std::mutex> g(mu_);
  return nvram_;
}

// Unlike the host's write command, this cuts data that runs past the end instead of refusing it,
// and counts no transfer.
void LampNvram::SetNVRAM(uint32_t address, const Bytes& data) {
  std::lock_guard<std::mutex> g(mu_);
  // Must come before the subtraction below, which would wrap for a larger address. At 0x12BE, five
  // bytes are cut to two.
  if (address >= kNVRAMBytes) return;
  const size_t n = std::min<size_t>(data.size(), kNVRAMBytes - address);
  std::copy(data.begin(), data.begin() + static_cast<long>(n), nvram_.begin() + address);
  WriteThroughLocked(address, n);
}

bool LampNvram::UseFile(const std::string& path, std::string* why) {
  auto refuse = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  // Held to the end, so no write can fall between loading or saving the contents and setting
  // file_.
  std::lock_guard<std::mutex> g(mu_);
  // Opened as it is first: nothing is created, truncated or followed, and a FIFO does not block.
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool created = false;
  // Only a missing file leads to creation. O_EXCL makes this second open fail if something has
  // appeared at the path meanwhile.
  if (fd < 0 && errno == ENOENT) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd < 0) {
    // O_NOFOLLOW makes open fail with ELOOP when the path's last component is a link.
    if (errno == ELOOP) return refuse("is a symbolic link");
    return refuse(std::string("cannot be opened for reading and writing: ") + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return refuse("is not a regular file");
  }
  bool ok = true;
  if (st.st_size == static_cast<off_t>(kNVRAMBytes)) {
    // Read into a separate buffer, so a short read leaves nvram_ unchanged.
    Bytes loaded(kNVRAMBytes);
    ok = pread(fd, loaded.data(), loaded.size(), 0) == static_cast<ssize_t>(loaded.size());
    if (ok) nvram_ = loaded;
  } else if (st.st_size == 0) {
    // A new or empty file starts from what the memory holds now.
    ok = WriteAll(fd, nvram_.data(), nvram_.size(), 0);
  } else {
    close(fd);
    return refuse("holds " + std::to_string(st.st_size) + " bytes, neither an NVRAM image (" +
                  std::to_string(kNVRAMBytes) + " bytes) nor empty; it was left as it is");
  }
  close(fd);
  if (!ok) {
    // Removes only a file this call created; one that was already there, even empty, stays.
    if (created) unlink(path.c_str());
    return refuse("cannot be read or written");
  }
  // Set only on success: after a refusal, writes keep going to the file accepted earlier, if there
  // was one.
  file_ = path;
  return true;
}

// The caller holds mu_ and has already changed nvram_, since the bytes are taken from there. The
// file is opened anew for each write and without O_CREAT, so a deleted one is not made again.
void LampNvram::WriteThroughLocked(uint32_t address, size_t n) {
  if (file_.empty() || n == 0) return;
  const int fd = open(file_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // A file that is no longer the memory's image is left alone.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kNVRAMBytes))
    WriteAll(fd, nvram_.data() + address, n, address);
  close(fd);
}

void LampNvram::SetBusyPollsAfterAccess(uint32_t polls) {
  std::lock_guard<std::mutex> g(mu_);
  busyPolls_ = polls;
}

uint32_t LampNvram::NVRAMTransfers() {
  std::lock_guard<std::mutex> g(mu_);
  return transfers_;
}

// nullopt means never written, whereas the host's read command answers the same case with 80 zero
// bytes.
std::optional<Bytes> LampNvram::CalibParam(uint16_t q) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = calib_.find(q);
  if (it == calib_.end()) return std::nullopt;
  return it->second;
}

std::optional<Bytes> LampNvram::SideEdge() {
  std::lock_guard<std::mutex> g(mu_);
  return sideEdge_;
}

// The handlers keep the bare model pointer, so the model must outlive their use by the device.
void InstallLampNvramCommands(ScannerDevice& device, LampNvram* model) {
  // Lamp state and off-timer, calibration parameters, side edge: fixed records kept as
  // written and handed back.
  for (uint8_t code : {kCodeLamp, kCodeCalibParam, kCodeSideEdge}) {
    device.SetCommand(
        kOpWrite, code,
        {[](ScannerDevice&, const Command& c) {
           Outcome o;
           const uint32_t n = FixedLength(c);
           // Testing n for 0 matters when the announced length is 0 as well, which would otherwise
           // match an unknown qualifier.
           if (n == 0 || c.length != n) o.deviceError = kWrongCode;
           return o;
         },
         [model](ScannerDevice&, const Command& c, const Bytes& data) {
           std::lock_guard<std::mutex> g(model->mu_);
           if (c.code == kCodeLamp) {
             (c.qualifier == 1 ? model->lamp_ : model->offTimer_) = data;
           } else if (c.code == kCodeCalibParam) {
             model->calib_[c.qualifier] = data;
           } else {
             model->sideEdge_ = data;
           }
         }});
  }
  // The side edge is absent here because its code lies inside the image range, whose loop below
  // answers it.
  for (uint8_t code : {kCodeLamp, kCodeCalibParam}) {
    device.SetCommand(kOpRead, code,
                      {[model](ScannerDevice&, const Command& c) {
                         Outcome o;
                         const uint32_t n = FixedLength(c);
                         if (n == 0 || c.length != n) {
                           o.deviceError = kWrongCode;
                           return o;
                         }
                         std::lock_guard<std::mutex> g(model->mu_);
                         if (c.code == kCodeLamp) {
                           o.data = c.qualifier == 1 ? model->lamp_ : model->offTimer_;
                         } else {
                           // find, unlike operator[], adds no entry, so reading an unwritten
                           // record does not make CalibParam report one.
                           auto it = model->calib_.find(c.qualifier);
                           o.data = it != model->calib_.end() ? it->second : Bytes(n, 0);
                         }
                         return o;
                       },
                       nullptr});
  }

  // Calibration images; wire code 0x22 is also the side edge, told apart by the qualifier.
  for (uint8_t code = kCodeCalibImageFirst; code <= kCodeCalibImageLast; ++code) {
    device.SetCommand(kOpRead, code,
                      {[model](ScannerDevice&, const Command& c) {
                         Outcome o;
                         // Qualifier 1 has a resolution part of 0 and would fail
                         // IsResolutionQualifier, so this branch hides no image.
                         if (c.code == kCodeSideEdge && c.qualifier == 1) {
                           if (c.length != kSideEdgeBytes) {
                             o.deviceError = kWrongCode;
                             return o;
                           }
                           std::lock_guard<std::mutex> g(model->mu_);
                           o.data = model->sideEdge_.value_or(Bytes(kSideEdgeBytes, 0));
                           return o;
                         }
                         // The host chooses the image length, and this bound is checked before the
                         // buffer is sized. No lock follows, as the bytes come from the command
                         // alone.
                         if (!IsResolutionQualifier(c.qualifier) || c.length > kMaxCalibImageBytes) {
                           o.deviceError = kWrongCode;
                           return o;
                         }
                         o.data.resize(c.length);
                         for (size_t i = 0; i < o.data.size(); ++i) o.data[i] = CalibImageByte(c.code, c.qualifier, i);
                         return o;
                       },
                       nullptr});
  }

  // NVRAM: the qualifier is the address. A range past the memory is refused, with no
  // data phase; each transfer leaves the firmware busy for the polls set.
  device.SetCommand(kOpWrite, kCodeNVRAM,
                    {[model](ScannerDevice&, const Command& c) {
                       Outcome o;
                       if (!NVRAMInRange(c)) {
                         o.deviceError = kWrongCode;
                         return o;
                       }
                       std::lock_guard<std::mutex> g(model->mu_);
                       o.busyPolls = model->busyPolls_;
                       return o;
                     },
                     [model](ScannerDevice&, const Command& c, const Bytes& data) {
                       std::lock_guard<std::mutex> g(model->mu_);
                       // Relies on the first handler's range check, and so on data being no longer
                       // than the announced length.
                       std::copy(data.begin(), data.end(), model->nvram_.begin() + c.qualifier);
                       model->WriteThroughLocked(c.qualifier, data.size());
                       // Counted once the data has arrived, so a refused write does not count. The
                       // read below has no data handler and counts as it answers.
                       ++model->transfers_;
                     }});
  device.SetCommand(kOpRead, kCodeNVRAM,
                    {[model](ScannerDevice&, const Command& c) {
                       Outcome o;
                       if (!NVRAMInRange(c)) {
                         o.deviceError = kWrongCode;
                         return o;
                       }
                       std::lock_guard<std::mutex> g(model->mu_);
                       o.data.assign(model->nvram_.begin() + c.qualifier,
                                     model->nvram_.begin() + c.qualifier + c.length);
                       o.busyPolls = model->busyPolls_;
                       ++model->transfers_;
                       return o;
                     },
                     nullptr});
}

}  // namespace fenro::sim
