// Small containers of doubles used by the card dewarping engine: a 1-D array
// (points and lines are Vectors of 2 and 3 elements) and a 2-D array.
// Storage comes from the throwing allocator; the engine catches what escapes.
#pragma once

#include <istream>
#include <ostream>

namespace CardDewarpLib {

class BasicArray {
 public:
  // n elements, all 0.0. A negative n throws std::length_error.
  explicit BasicArray(int n);
  BasicArray(const BasicArray&) = delete;
  BasicArray& operator=(const BasicArray&) = delete;
  virtual ~BasicArray();

  virtual int GetSize() const;
  // Sets the size to n; reallocates to exactly n elements unless n equals the
  // capacity, keeping the first min(n, capacity) values (new ones are 0.0).
  virtual void Resize(int n);
  virtual void Fill(double value);
  // Element i; the caller keeps 0 <= i < size.
  virtual double* At(int i);
  // Reads count raw little-endian doubles into the elements from offset on
  // (count < 0: the size). Grows the array to offset + count first when needed.
  // Returns -1 on bad arguments or a failed stream, else 0.
  virtual int Read(std::istream& in, int count, int offset);
  // Writes count elements from offset on (count < 0: size - offset) as raw
  // little-endian doubles. Returns -1 when there is nothing to write, the
  // range leaves the array, or the stream failed; else 0.
  virtual int Write(std::ostream& out, int count, int offset);

  const double* Data() const { return m_data; }
  int Capacity() const { return m_capacity; }

 protected:
  int m_capacity = 0;
  int m_rows = 1;  // always one row
  int m_size = 0;
  double* m_data = nullptr;

 public:
  const int& size = m_size;
};

// A point (2 elements: x, y), a line (3 elements: a, b, c of ax + by + c = 0)
// or a coordinate list.
class Vector : public BasicArray {
 public:
  explicit Vector(int n) : BasicArray(n) {}
  double& operator[](int i) { return *At(i); }

  const int& length = m_size;
};

class Basic2DArray {
 public:
  Basic2DArray(const Basic2DArray&) = delete;
  Basic2DArray& operator=(const Basic2DArray&) = delete;

  virtual double Get(int r, int c) const;
  virtual double* At(int r, int c);
  virtual ~Basic2DArray();
  // Discards every value: the new shape holds 0.0 everywhere.
  virtual void Resize(int rows, int cols);
  virtual void Fill(double value);
  virtual double* Row(int r);
  virtual const double* Row(int r) const;

  // Stores the shape and allocates zero-filled rows. Earlier storage is
  // released first. On an allocation failure the array is left empty and the
  // exception passes on.
  void Allocate(int rows, int cols);

 protected:
  Basic2DArray() = default;
  void Release();

  int m_zero = 0;
  int m_rowCount = 0;
  int m_colCount = 0;
  double** m_table = nullptr;

 public:
  const int& rows = m_rowCount;
  const int& cols = m_colCount;
};

// Starts as 1 x 1 holding 0.0.
class Matrix : public Basic2DArray {
 public:
  Matrix();
  ~Matrix() override;
};

}  // namespace CardDewarpLib
