// Per-pixel colour-space transform of 24-bit rasters (RGB, YCbCr, YCC, CIELab, HLS).
#pragma once

#include <memory>

#include "imaging/transforms/ip_xform.h"

namespace FNIPLib {

class CColor : public ipXform {
public:
  // Modes, ipSpec item 0.
  enum Mode : std::uint32_t {
    kYccToLab = 0,
    kLabToYcc = 1,
    kYCbCrToRgb = 2,
    kRgbToYCbCr = 3,
    kHlsToRgb = 4,
    kRgbToHls = 5,
    kSwap02 = 100,
  };

  CColor();
  ~CColor() override;

  ipStatus Open() override;
  ipStatus SetInputTraits(const ipTraits* pTraits) override;
  // Item 0: mode; item 1: gamma in 16.16 (0 means 2.2).
  ipStatus SetSpec(const ipSpec* pSpec) override;
  ipStatus GetHeaderSize(std::uint32_t* pdwSize) override;
  ipStatus GetOutputTraits(std::uint32_t dwUnused1, std::uint32_t dwUnused2, std::uint32_t* pdwCount1,
                           std::uint32_t* pdwCount2, ipTraits* pTraits1, ipTraits* pTraits2) override;
  ipStatus GetBufferSizes(std::uint32_t* pdwInput, std::uint32_t* pdwOutput) override;
  // Converts whole rows while input and output room for a row remain; a remainder
  // of less than a row ends with IP_FATAL after the complete rows, and is left at
  // the front of the input buffer.
  ipStatus Convert(std::uint32_t dwInAvail, std::uint8_t* pbyIn, std::uint32_t* pdwInUsed,
                   std::uint32_t* pdwInPos, std::uint32_t dwOutAvail, std::uint8_t* pbyOut,
                   std::uint32_t* pdwOutWritten, std::uint32_t* pdwOutPos) override;
  ipStatus ReportDone() override;
  ipStatus ReportFatal() override;
  ipStatus Close() override;

  // The gamma table of the current configuration (for inspection).
  const std::uint8_t* GammaTable() const;

  struct Instance;

private:
  bool m_bTablesBuilt = false;
  std::unique_ptr<Instance> m_pInst;
};

}  // namespace FNIPLib
