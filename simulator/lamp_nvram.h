// The scanner's lamp (state and off-timer), its non-volatile memory, its calibration
// records and images and the side-edge setting. Every record is taken from and given back
// as wire bytes; the lamp state is read from its four little-endian words.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "simulator/wire.h"

namespace fenro::sim {

class ScannerDevice;

// Wire codes.
constexpr uint8_t kCodeNVRAM = 0x10;
constexpr uint8_t kCodeCalibParam = 0x0F;
constexpr uint8_t kCodeLamp = 0x14;          // qualifier 1 lamp state, 2 off-timer
constexpr uint8_t kCodeCalibImageFirst = 0x1F;  // 0x1F ... 0x24: line gain ... PWM
constexpr uint8_t kCodeCalibImageLast = 0x24;
constexpr uint8_t kCodeSideEdge = 0x22;      // qualifier 1; other qualifiers: pixel-offset image

constexpr uint32_t kNVRAMBytes = 0x12C0;     // addresses 0 ... 0x12BF
constexpr uint32_t kLampRecordBytes = 16;
constexpr uint32_t kCalibParamBytes = 80;
constexpr uint32_t kSideEdgeBytes = 16;
// Largest calibration image the device hands out.
constexpr uint32_t kMaxCalibImageBytes = 8u << 20;

// Bytes of calibration image `code` at resolution qualifier `q`, byte i.
uint8_t CalibImageByte(uint8_t code, uint16_t q, size_t i);

class LampNvram {
 public:
  LampNvram();

  // Lamp state as last written (four u32), and whether it is on (word 0 or word 2 set).
  std::array<uint32_t, 4> LampWords();
  bool LampOn();
  std::array<uint32_t, 4> OffTimerWords();

  // The memory as it stands.
  Bytes NVRAM();
  void SetNVRAM(uint32_t address, const Bytes& data);  // clipped to the memory
  // Keeps the memory in `path` as well: a file of the memory's size is loaded, an absent or
  // empty one gets the current contents; every write goes through to it. Any other file, a
  // link or what is not a regular file is refused and left as it is: false, `why` says why.
  bool UseFile(const std::string& path, std::string* why = nullptr);
  // Status inquiries that report the firmware busy after each NVRAM transfer.
  void SetBusyPollsAfterAccess(uint32_t polls);
  uint32_t NVRAMTransfers();

  // Calibration parameters of a resolution qualifier, as last written.
  std::optional<Bytes> CalibParam(uint16_t q);
  std::optional<Bytes> SideEdge();

 private:
  friend void InstallLampNvramCommands(ScannerDevice& device, LampNvram* model);
  void WriteThroughLocked(uint32_t address, size_t n);

  std::mutex mu_;
  Bytes lamp_;
  Bytes offTimer_;
  Bytes nvram_;
  std::string file_;
  uint32_t busyPolls_ = 0;
  uint32_t transfers_ = 0;
  std::map<uint16_t, Bytes> calib_;
  std::optional<Bytes> sideEdge_;
};

// Adds the lamp, NVRAM and calibration commands to the device's command table.
void InstallLampNvramCommands(ScannerDevice& device, LampNvram* model);

}  // namespace fenro::sim
