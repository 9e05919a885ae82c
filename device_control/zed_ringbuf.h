// Byte ring buffer between the block reader and the read requests of one side of a sheet.
// A JPEG page holds back room at its head for the header, which is known only when the page
// is complete; while that room is reserved and not yet filled nothing can be read.
#pragma once

#include "platform/types.h"

// Sticky error codes (GetError). While one is recorded, WriteData and ReadData do nothing.
constexpr DWORD RB_E_BUFFER_HELD = 0xA001;     // a buffer was still held when a new one was requested
constexpr DWORD RB_E_ALLOC = 0xA002;           // the allocation failed
constexpr DWORD RB_E_WRITE_OVER_FREE = 0xA003; // a write larger than the free space
constexpr DWORD RB_E_READ_OVER_HELD = 0xA004;  // a read larger than the bytes held
constexpr DWORD RB_E_SHORT_WRITE = 0xA005;     // a write stored fewer bytes than asked
constexpr DWORD RB_E_HEAD_UNFILLED = 0xA006;   // a read while the reserved head is not yet filled

// Buffers above this size come from virtual memory in whole pages, smaller ones from the heap.
constexpr DWORD RB_HEAP_LIMIT = 300000000;

class CZED_RingBuf {
public:
  CZED_RingBuf();
  virtual ~CZED_RingBuf();

  CZED_RingBuf(const CZED_RingBuf&) = delete;
  CZED_RingBuf& operator=(const CZED_RingBuf&) = delete;
  // Moving hands over the buffer with its positions, error and head state; the source is left
  // without a buffer.
  CZED_RingBuf(CZED_RingBuf&& other) noexcept;
  CZED_RingBuf& operator=(CZED_RingBuf&& other) noexcept;

  BOOL AllocBuffer(DWORD dwSize);
  BOOL FreeBuffer();
  void ClearPositions();

  BOOL IsEmpty() const { return m_pBuffer == nullptr ? TRUE : FALSE; }
  DWORD TotalBytes() const { return m_dwTotal; }
  DWORD RemainBytes() const { return m_dwFree; }
  DWORD UsedBytes() const { return m_dwUsed; }  // a reserved head counts as held
  DWORD GetError() const { return m_dwError; }
  DWORD LastCount() const { return m_dwLastCount; }
  DWORD WritePos() const { return m_dwWritePos; }
  DWORD ReadPos() const { return m_dwReadPos; }
  DWORD HeadSize() const { return m_dwHeadSize; }
  BOOL IsHeadPending() const { return m_bHeadPending; }

  BOOL WriteData(const void* pSrc, DWORD dwSize);
  BOOL ReadData(void* pDst, DWORD dwSize);
  BOOL ReserveHead(DWORD dwSize);
  BOOL FillHead(const void* pSrc, DWORD dwSize);

  // Makes the next dwCount allocations fail, so that callers can show how they handle it.
  static void FailNextAllocations(DWORD dwCount);

private:
  DWORD RegionSize() const { return m_bHeadPending ? m_dwTotal - m_dwHeadSize : m_dwTotal; }
  BYTE* AllocationStart() const { return m_pHead != nullptr ? m_pHead : m_pBuffer; }
  void Reset();

  DWORD m_dwWritePos;
  DWORD m_dwReadPos;
  DWORD m_dwUsed;
  DWORD m_dwFree;
  DWORD m_dwTotal;
  DWORD m_dwLastCount;
  DWORD m_dwError;
  BYTE* m_pBuffer;   // start of the ring region
  BYTE* m_pHead;     // start of the allocation once a head was reserved, else NULL
  DWORD m_dwHeadSize;
  BOOL m_bHeadPending;  // a head is reserved and not yet filled
};
