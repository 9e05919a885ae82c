// The image tables the scanner keeps: gamma curves, colour matrix, convolution kernel,
// colour-dropout table, dither matrices, grey tables and the JPEG quantisation tables, as
// written by the host, and the shading data it hands out per resolution and carriage. Each
// command is checked against its table's qualifier and size; a table write is decoded from
// the wire bytes here, never through the host's structs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "simulator/wire.h"

namespace fenro::sim {

class ScannerDevice;

// Wire codes of the table commands.
constexpr uint8_t kCodeGamma = 0x0C;
constexpr uint8_t kCodeRGBMatrix = 0x0D;
constexpr uint8_t kCodeConvolution = 0x0E;
constexpr uint8_t kCodeColorDrop = 0x26;
constexpr uint8_t kCodeQTable = 0x27;
constexpr uint8_t kCodeShading = 0x28;
constexpr uint8_t kCodeGrayTable = 0x2A;
constexpr uint8_t kCodeDither = 0x34;

// Bytes of the table a command names, by (wire code, qualifier); 0 when it names none.
uint32_t TableBytes(uint8_t code, uint16_t qualifier);

class TableStore {
 public:
  // The bytes last written for (code, qualifier), as they came over the wire.
  std::optional<Bytes> Table(uint8_t code, uint16_t qualifier);
  // The colour-dropout table unpacked to its 32,768 entries (0 or 1).
  std::optional<Bytes> ColorDropEntries();
  // The quantisation tables, luminance then chrominance, in natural order (the wire carries
  // each 8x8 table transposed).
  std::optional<std::array<uint8_t, 128>> QuantTables();
  // Shading data of a shading qualifier: what SetShading gave, else a fixed pattern of
  // the qualifier.
  Bytes Shading(uint16_t qualifier);
  void SetShading(uint16_t qualifier, const Bytes& data);
  // Table writes that arrived whole.
  uint32_t Writes();

 private:
  friend void InstallTableCommands(ScannerDevice& device, TableStore* store);
  std::mutex mu_;
  std::map<uint32_t, Bytes> tables_;  // key: code << 16 | qualifier
  std::map<uint16_t, Bytes> shading_;
  uint32_t writes_ = 0;
};

// Adds the table commands to the device's command table.
void InstallTableCommands(ScannerDevice& device, TableStore* store);

}  // namespace fenro::sim
