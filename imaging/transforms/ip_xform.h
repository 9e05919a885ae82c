// Common interface of the raster transforms: traits of a raster, configuration
// items and the byte-pushing operations every transform implements.
#pragma once

#include <cstdint>

namespace FNIPLib {

// Status words returned by every transform operation.
using ipStatus = std::uint16_t;
inline constexpr ipStatus IP_DONE = 0x200;          // operation complete
inline constexpr ipStatus IP_FATAL = 0x20;          // refused or failed
inline constexpr ipStatus IP_OUTPUT_TRAITS = 0x201; // GetOutputTraits copied the traits
// The encoder reached the end of its input before the declared rows (or the rows
// were not declared); the stream is complete and its frame header carries the
// rows actually read.
inline constexpr ipStatus IP_ROWS_FROM_INPUT = 0x001;

// Raster description. Resolutions are 16.16 fixed point with a signed integer
// part; rows are read as signed, negative meaning "not known in advance".
struct ipTraits {
  std::uint32_t pixelsPerRow;
  std::uint32_t bitsPerPixel;
  std::uint32_t components;
  std::uint32_t xResolution;
  std::uint32_t yResolution;
  std::uint32_t rows;
  std::uint32_t pageCount;
  std::uint32_t pageNumber;
};
static_assert(sizeof(ipTraits) == 32);

inline std::int32_t SignedRows(const ipTraits& t) { return static_cast<std::int32_t>(t.rows); }
// Integer dots per inch of a 16.16 resolution field.
inline std::int32_t ResolutionDpi(std::uint32_t fixed16) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(fixed16 >> 16));
}

// Configuration: seven 8-byte items; transforms read the low 32 bits only.
struct ipSpec {
  static constexpr int kItems = 7;
  std::uint64_t item[kItems];
  std::uint32_t Low(int i) const { return static_cast<std::uint32_t>(item[i]); }
};
static_assert(sizeof(ipSpec) == 56);

// Calling order for one raster: Open, SetInputTraits, SetSpec, Convert..., Close.
class ipXform {
public:
  virtual ~ipXform() = default;
  virtual ipStatus Open() = 0;
  virtual ipStatus SetInputTraits(const ipTraits* pTraits) = 0;
  virtual ipStatus SetSpec(const ipSpec* pSpec) = 0;
  virtual ipStatus GetHeaderSize(std::uint32_t* pdwSize) = 0;
  virtual ipStatus GetOutputTraits(std::uint32_t dwUnused1, std::uint32_t dwUnused2, std::uint32_t* pdwCount1,
                                   std::uint32_t* pdwCount2, ipTraits* pTraits1, ipTraits* pTraits2) = 0;
  virtual ipStatus GetBufferSizes(std::uint32_t* pdwInput, std::uint32_t* pdwOutput) = 0;
  virtual ipStatus Convert(std::uint32_t dwInAvail, std::uint8_t* pbyIn, std::uint32_t* pdwInUsed,
                           std::uint32_t* pdwInPos, std::uint32_t dwOutAvail, std::uint8_t* pbyOut,
                           std::uint32_t* pdwOutWritten, std::uint32_t* pdwOutPos) = 0;
  virtual ipStatus ReportDone() = 0;
  virtual ipStatus ReportFatal() = 0;
  virtual ipStatus Close() = 0;

protected:
  ipXform() = default;
  ipXform(const ipXform&) = delete;
  ipXform& operator=(const ipXform&) = delete;
};

}  // namespace FNIPLib
