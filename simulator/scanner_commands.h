// The scanner's own answers to the commands of the device-connection and scan-parameter
// exchanges, and its configurable identity. The scan-parameter block is decoded from the
// wire bytes field by field, never through the host's structs.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "simulator/wire.h"

namespace fenro::sim {

class ScannerDevice;

// Wire code of the scan-parameter block (write and read-back, qualifier 1, 184 bytes).
constexpr uint8_t kCodeScanParameters = 0x09;
constexpr uint32_t kScanParameterBytes = 184;

// The 46 fields of the scan-parameter block, by position.
enum ScanField : int {
  kSpAdf = 0, kSpTpa, kSpEndorser, kSpOpticalX, kSpOpticalY, kSpBedWidth, kSpBedHeight,
  kSpIntensityMin, kSpIntensityMax, kSpIntensityStep, kSpContrastMin, kSpContrastMax,
  kSpContrastStep, kSpCompressionLevel, kSpSupportedDataTypes, kSpWidthPixels, kSpWidthBytes,
  kSpLines, kSpDataType, kSpPixelBits, kSpIntensity, kSpContrast, kSpXResolution,
  kSpYResolution, kSpWindowX, kSpWindowY, kSpWindowWidth, kSpWindowHeight, kSpDitherPattern,
  kSpNegative, kSpMirror, kSpAutoBack, kSpColorDitherPattern, kSpToneMap, kSpCompression,
  kSpRawDataFormat, kSpRawPixelOrder, kSpNeedDataAlignment, kSpDelayBetweenRead,
  kSpMaxBufferSize, kSpReserved40, kSpReserved41, kSpGrayChannel, kSpBWThreshold,
  kSpDitherParam1, kSpDitherParam2, kSpFieldCount
};

struct ScanParameterBlock {
  std::array<uint32_t, kSpFieldCount> field{};

  uint32_t operator[](ScanField f) const { return field[f]; }
  // nullopt unless exactly 184 bytes.
  static std::optional<ScanParameterBlock> Decode(const Bytes& b);
  Bytes Encode() const;
};

// Who the device says it is.
enum class Identity {
  kFirstProduct,   // the supported vendor with the first product identifier
  kSecondProduct,  // the supported vendor with the second product identifier
  kForeign,        // another vendor's device
};
void SetIdentity(ScannerDevice& device, Identity identity);

// State of the scanner's own commands; guarded by its own lock (the handlers run under the
// device's lock, tests read it from their threads).
class ScannerModel {
 public:
  // The block the device holds: the last one written, nullopt before any.
  std::optional<ScanParameterBlock> ScanParameters();
  void SetScanParameters(const ScanParameterBlock& b);
  uint32_t ScanParameterWrites();

 private:
  friend void InstallScannerCommands(ScannerDevice& device, ScannerModel* model);
  std::mutex mu_;
  std::optional<ScanParameterBlock> scanParams_;
  uint32_t writes_ = 0;
};

// Adds the scanner's command answers to the device's command table.
void InstallScannerCommands(ScannerDevice& device, ScannerModel* model);

}  // namespace fenro::sim
