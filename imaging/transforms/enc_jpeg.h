// Baseline sequential JPEG encoder (8-bit samples, Huffman coding, one
// interleaved scan, one or three components).
#pragma once

#include <memory>

#include "imaging/transforms/ip_xform.h"

namespace FNIPLib {

class CEncJpeg : public ipXform {
public:
  // ipSpec items.
  enum Item : int {
    kQuality = 0,       // low byte: scale of zigzag 10..63 in twentieths (0 = 20); second byte: zigzag 0..9
    kSampling = 1,      // hex digits H0 H1 H2 H3 V0 V1 V2 V3; 0 = default for the component count
    kPreSubsampled = 2, // input already subsampled, one unit per MCU column step
    kAltLumaAc = 3,     // alternate luminance AC code lengths
    kDnl = 4,           // DNL segment before EOI
    kG3Fax = 5,         // APP1 "G3FAX" instead of APP0 JFIF
    kHeaderBytes = 6,   // caller wrote a header of this many bytes at the start of the output
  };

  // Output room that must remain before each MCU (at least; larger MCUs need more).
  static constexpr std::uint32_t kMinMcuRoom = 1825;

  CEncJpeg();
  ~CEncJpeg() override;

  ipStatus Open() override;
  ipStatus SetInputTraits(const ipTraits* pTraits) override;
  ipStatus SetSpec(const ipSpec* pSpec) override;
  ipStatus GetHeaderSize(std::uint32_t* pdwSize) override;
  ipStatus GetOutputTraits(std::uint32_t dwUnused1, std::uint32_t dwUnused2, std::uint32_t* pdwCount1,
                           std::uint32_t* pdwCount2, ipTraits* pTraits1, ipTraits* pTraits2) override;
  ipStatus GetBufferSizes(std::uint32_t* pdwInput, std::uint32_t* pdwOutput) override;
  // Encodes one whole image from SOI to EOI. Returns IP_DONE, IP_ROWS_FROM_INPUT
  // when the input ended before the declared rows (or none were declared: the
  // frame header then carries the rows read), or IP_FATAL on a bad configuration,
  // an empty image, or when the output space runs out (nothing is written past
  // dwOutAvail).
  ipStatus Convert(std::uint32_t dwInAvail, std::uint8_t* pbyIn, std::uint32_t* pdwInUsed,
                   std::uint32_t* pdwInPos, std::uint32_t dwOutAvail, std::uint8_t* pbyOut,
                   std::uint32_t* pdwOutWritten, std::uint32_t* pdwOutPos) override;
  // A transform that each input row goes through, in place, just before the encoder reads
  // it (normal layout only; null: none). Its failure ends the image with IP_FATAL. The
  // stage stays the caller's.
  void SetRowStage(ipXform* pStage);

  ipStatus ReportDone() override;
  ipStatus ReportFatal() override;
  ipStatus Close() override;

  struct Instance;

private:
  std::unique_ptr<Instance> m_pInst;
};

}  // namespace FNIPLib
