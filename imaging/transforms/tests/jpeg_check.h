// Test support: decoding with the reference decoder, marker parsing, test images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jpeg_check {

struct Decoded {
  bool ok = false;
  int warnings = 0;
  std::string error;
  int width = 0, height = 0, components = 0;
  bool jfif = false;
  int xDensity = 0, yDensity = 0, densityUnit = 0;
  std::vector<std::uint8_t> pixels;  // interleaved, in the stream's own colour space (no conversion)
};

// Decodes with plain (replicating) upsampling, without colour conversion unless
// toRgb is set.
Decoded Decode(const std::vector<std::uint8_t>& stream, bool toRgb = false);

// Quantised DCT coefficients of one component, natural order per block, blocks row by row.
struct Coefficients {
  bool ok = false;
  int warnings = 0;
  int blocksWide = 0, blocksHigh = 0;
  std::vector<std::int16_t> values;
  std::uint16_t quant[64]{};  // natural order
};
Coefficients ReadCoefficients(const std::vector<std::uint8_t>& stream, int component);

struct Segment {
  std::uint8_t marker = 0;           // second byte of the marker
  std::vector<std::uint8_t> payload;  // after the length field
};
// Segments from SOI to SOS (SOS included); the entropy data follows them.
struct Parsed {
  bool ok = false;
  std::vector<Segment> segments;
  std::size_t scanStart = 0;  // first byte after SOS
  std::size_t dnlAt = 0;      // offset of a DNL marker after the scan, 0 when none
};
Parsed Parse(const std::vector<std::uint8_t>& stream);
const Segment* Find(const Parsed& p, std::uint8_t marker, int nth = 0);

// Standard tables as the reference library sets them up.
struct StdTables {
  std::uint16_t quant[2][64];  // natural order, at the given reference quality
  std::uint8_t bits[4][17];    // DC0, AC0, DC1, AC1; index 1..16
  std::uint8_t values[4][256];
};
StdTables ReferenceTables(int quality);

// Deterministic images, interleaved components.
std::vector<std::uint8_t> SmoothImage(int w, int h, int comps, unsigned seed = 1);
std::vector<std::uint8_t> NoiseImage(int w, int h, int comps, unsigned seed = 1);

double Psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::size_t stride = 1);

extern const int kZigzag[64];

}  // namespace jpeg_check
