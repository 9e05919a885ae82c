// Conversions of computed doubles to int that refuse what does not fit.
#pragma once

#include <cmath>

namespace CardDewarpLib {

// Truncates toward zero; false for NaN, infinities and values outside int.
inline bool TruncToInt(double v, int& out) {
  if (!std::isfinite(v) || v <= -2147483649.0 || v >= 2147483648.0) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace CardDewarpLib
