/*
 * Owns the heap storage behind the dewarping engine's arrays and moves 1-D arrays to and from
 * streams. A 1-D array is one block whose size and capacity stay equal; a 2-D array is a table of
 * separately allocated rows. Both get zeroed memory from NewDoubles, and replacing a block makes
 * pointers taken earlier through At, Data or Row invalid.
 */
#include "imaging/dewarp/arrays.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace CardDewarpLib {

namespace {

double* NewDoubles(int n) {
  if (n < 0) throw std::length_error("negative array size");
  return new double[static_cast<size_t>(n)]();
}

// Doubles travel as 8-byte little-endian IEEE images whatever the host order.
void EncodeDouble(double v, char out[8]) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  // Lowest byte first: 1.0 is 0x3FF0000000000000, so out[6] is 0xF0, out[7] is 0x3F and the rest
  // are 0.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

double DecodeDouble(const char in[8]) {
  uint64_t bits = 0;
  // Without the unsigned char step a byte of 0x80 or more could be sign-extended and set all the
  // higher bits.
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

}  // namespace

BasicArray::BasicArray(int n) : m_capacity(n), m_size(n), m_data(NewDoubles(n)) {}

BasicArray::~BasicArray() { delete[] m_data; }

int BasicArray::GetSize() const { return m_size; }

void BasicArray::Resize(int n) {
  if (n < 0) throw std::length_error("negative array size");
  if (n == m_capacity) {
    m_size = n;
    return;
  }
  // The new block is obtained before the old one goes, so a throwing allocation leaves the array
  // as it was.
  double* fresh = NewDoubles(n);
  std::copy(m_data, m_data + std::min(n, m_capacity), fresh);
  delete[] m_data;
  m_data = fresh;
  m_capacity = n;
  m_size = n;
}

void BasicArray::Fill(double value) { std::fill(m_data, m_data + m_size, value); }

double* BasicArray::At(int i) { return m_data + i; }

int BasicArray::Read(std::istream& in, int count, int offset) {
  if (offset < 0) return -1;
  // A negative count means the whole size, not the rest after offset: with size 4 and offset 2 the
  // end is 6 and the array grows to 6.
  if (count < 0) count = m_size;
  const int64_t end = static_cast<int64_t>(offset) + count;
  if (end > INT32_MAX) return -1;
  if (end > m_size) Resize(static_cast<int>(end));
  char buf[8];
  for (int i = 0; i < count; ++i) {
    // A stream that ends early leaves the elements read so far, and any growth, in place.
    if (!in.read(buf, 8)) return -1;
    m_data[offset + i] = DecodeDouble(buf);
  }
  return (in.fail() || in.bad()) ? -1 : 0;
}

int BasicArray::Write(std::ostream& out, int count, int offset) {
  if (offset < 0) return -1;
  if (count < 0) count = m_size - offset;
  if (count <= 0) return -1;
  if (static_cast<int64_t>(offset) + count > m_size) return -1;
  char buf[8];
  for (int i = 0; i < count; ++i) {
    EncodeDouble(m_data[offset + i], buf);
    out.write(buf, 8);
  }
  return (out.fail() || out.bad()) ? -1 : 0;
}

double Basic2DArray::Get(int r, int c) const { return m_table[r][c]; }

double* Basic2DArray::At(int r, int c) { return &m_table[r][c]; }

Basic2DArray::~Basic2DArray() { Release(); }

void Basic2DArray::Release() {
  if (m_table) {
    for (int r = 0; r < m_rowCount; ++r) delete[] m_table[r];
    delete[] m_table;
  }
  m_table = nullptr;
  m_rowCount = 0;
  m_colCount = 0;
}

void Basic2DArray::Allocate(int rows, int cols) {
  if (rows < 0 || cols < 0) throw std::length_error("negative array size");
  Release();
  // The null-filled table lets the handler below delete rows that were not reached yet.
  double** table = new double*[static_cast<size_t>(rows)]();
  try {
    for (int r = 0; r < rows; ++r) table[r] = NewDoubles(cols);
  } catch (...) {
    for (int r = 0; r < rows; ++r) delete[] table[r];
    delete[] table;
    throw;
  }
  m_table = table;
  m_rowCount = rows;
  m_colCount = cols;
}

void Basic2DArray::Resize(int rows, int cols) { Allocate(rows, cols); }

void Basic2DArray::Fill(double value) {
  for (int r = 0; r < m_rowCount; ++r) std::fill(m_table[r], m_table[r] + m_colCount, value);
}

double* Basic2DArray::Row(int r) { return m_table[r]; }

const double* Basic2DArray::Row(int r) const { return m_table[r]; }

Matrix::Matrix() { Allocate(1, 1); }

Matrix::~Matrix() = default;

}  // namespace CardDewarpLib
