// Vector (AVX2) versions of the hot loops, chosen at run time when the processor
// has them. They produce exactly the bytes of the scalar code; tests switch them
// off to compare.
#pragma once

namespace FNIPLib {

bool VectorPathsEnabled();
// Enables the vector paths where the processor supports them; false forces the
// scalar code.
void SetVectorPathsEnabled(bool enable);

}  // namespace FNIPLib
