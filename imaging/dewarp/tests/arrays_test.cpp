// The dewarping engine's containers of doubles.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "imaging/dewarp/arrays.h"

using CardDewarpLib::BasicArray;
using CardDewarpLib::Matrix;
using CardDewarpLib::Vector;

namespace {

// Gives the elements distinct nonzero values, 10, 11, 12 and so on, so that kept values cannot be
// confused with the zeros that Resize fills in.
void Number(Vector& v) {
  for (int i = 0; i < v.GetSize(); ++i) *v.At(i) = 10.0 + i;
}

// Growing 5 to 8 must keep 10 to 14 and set elements 5 to 7 to zero; kept is thus the smaller of
// the two sizes.
TEST(BasicArray, ResizeKeepsTheLeadingValuesAndSetsExactCapacity) {
  struct Case {
    int start, resizeTo, wantCapacity, kept;
  };
  const Case cases[] = {
      {5, 5, 5, 5},  // to the capacity: only the size changes
      {5, 8, 8, 5},  // grows
      {5, 2, 2, 2},  // shrinks to exactly two
      {5, 0, 0, 0},
      {1, 3, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " -> " + std::to_string(c.resizeTo));
    Vector v(c.start);
    Number(v);
    const double* before = v.Data();
    v.Resize(c.resizeTo);
    EXPECT_EQ(v.GetSize(), c.resizeTo);
    EXPECT_EQ(v.size, c.resizeTo);
    EXPECT_EQ(v.Capacity(), c.wantCapacity);
    if (c.start == c.resizeTo) {
      // With an unchanged capacity the buffer must stay where it is, so pointers from Data()
      // remain valid.
      EXPECT_EQ(v.Data(), before);
    }
    for (int i = 0; i < c.kept; ++i) EXPECT_EQ(*v.At(i), 10.0 + i);
    for (int i = c.kept; i < c.resizeTo; ++i) EXPECT_EQ(*v.At(i), 0.0);
  }
}

TEST(BasicArray, ShrinkThenResizeToSameCapacityKeepsData) {
  Vector v(4);
    Number(v);
  v.Resize(4);
  v.Fill(2.5);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*v.At(i), 2.5);
  EXPECT_THROW(v.Resize(-1), std::length_error);
  EXPECT_THROW(Vector(-3), std::length_error);
}

// A count of -1 stands for size minus offset: at offset 2 of five doubles that is 3 doubles, 24
// bytes. Refused ranges must leave the stream untouched.
TEST(BasicArray, WriteAndReadRawLittleEndianDoubles) {
  struct Case {
    int count, offset;
    int wantResult;
    size_t wantBytes;
  };
  const Case cases[] = {
      {0, 0, -1, 0},   // nothing to write
      {-1, 5, -1, 0},  // negative count at the end: nothing
      {-1, 7, -1, 0},  // offset past the end
      {3, 4, -1, 0},   // range leaves the array
      {-1, 2, 0, 24},  // size - offset
      {2, 0, 0, 16},
      {-1, 0, 0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " at " + std::to_string(c.offset));
    Vector v(5);
    Number(v);
    std::ostringstream out;
    EXPECT_EQ(v.Write(out, c.count, c.offset), c.wantResult);
    EXPECT_EQ(out.str().size(), c.wantBytes);
  }
  Vector one(1);
  *one.At(0) = 1.0;  // 0x3FF0000000000000
  std::ostringstream out;
  ASSERT_EQ(one.Write(out, 1, 0), 0);
  const std::string bytes = out.str();
  // The sign and exponent bytes of 1.0 come last, which fixes the stored order as low byte first.
  const unsigned char want[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  ASSERT_EQ(bytes.size(), 8u);
  EXPECT_EQ(std::memcmp(bytes.data(), want, 8), 0);
}

TEST(BasicArray, ReadGrowsFirstAndTakesTheSizeForANegativeCount) {
  Vector src(5);
    Number(src);
  std::ostringstream out;
  ASSERT_EQ(src.Write(out, -1, 0), 0);

  Vector v(5);
  v.Fill(-1.0);
  std::istringstream in(out.str());
  // Here -1 takes the current size, 5, and not what is left after the offset as in Write; reading
  // 5 values at offset 2 therefore grows the vector to 7.
  ASSERT_EQ(v.Read(in, -1, 2), 0);
  ASSERT_EQ(v.GetSize(), 7);
  EXPECT_EQ(*v.At(0), -1.0);
  EXPECT_EQ(*v.At(1), -1.0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*v.At(2 + i), 10.0 + i);

  // A short stream fails; what arrived stays.
  std::istringstream shortIn(out.str().substr(0, 12));
  Vector w(3);
  w.Fill(0.5);
  // Twelve bytes hold one whole double and half of the next, so only element 0 changes.
  EXPECT_EQ(w.Read(shortIn, 2, 0), -1);
  EXPECT_EQ(*w.At(0), 10.0);
  EXPECT_EQ(*w.At(1), 0.5);
  std::istringstream any(out.str());
  EXPECT_EQ(w.Read(any, 1, -1), -1);
}

TEST(Matrix, StartsOneByOneZeroAndResizeDiscardsValues) {
  Matrix m;
  EXPECT_EQ(m.rows, 1);
  EXPECT_EQ(m.cols, 1);
  EXPECT_EQ(m.Get(0, 0), 0.0);

  m.Resize(3, 4);
  m.Fill(7.0);
  *m.At(2, 3) = 1.0;
  EXPECT_EQ(m.Get(2, 3), 1.0);
  EXPECT_EQ(m.Row(1)[2], 7.0);
  m.Resize(4, 2);
  ASSERT_EQ(m.rows, 4);
  ASSERT_EQ(m.cols, 2);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_EQ(m.Get(r, c), 0.0);
  m.Resize(0, 0);
  EXPECT_EQ(m.rows, 0);
  EXPECT_THROW(m.Resize(-1, 2), std::length_error);
  // A refused Resize must leave the earlier 0 by 0 shape as it was.
  EXPECT_EQ(m.rows, 0);
}

}  // namespace
