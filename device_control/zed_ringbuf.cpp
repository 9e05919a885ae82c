#include "device_control/zed_ringbuf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

std::atomic<DWORD> g_dwFailAllocations{0};

bool TakeInjectedFailure() {
  DWORD n = g_dwFailAllocations.load();
  while (n != 0) {
    if (g_dwFailAllocations.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Whole pages, one more than the size needs, as the virtual-memory path has always taken.
size_t VirtualBytes(DWORD dwSize) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return static_cast<size_t>((static_cast<uint64_t>(dwSize) / page + 1) * page);
}

}  // namespace

void CZED_RingBuf::FailNextAllocations(DWORD dwCount) { g_dwFailAllocations.store(dwCount); }

CZED_RingBuf::CZED_RingBuf() { Reset(); }

CZED_RingBuf::~CZED_RingBuf() { FreeBuffer(); }

CZED_RingBuf::CZED_RingBuf(CZED_RingBuf&& other) noexcept {
  Reset();
  *this = std::move(other);
}

CZED_RingBuf& CZED_RingBuf::operator=(CZED_RingBuf&& other) noexcept {
  if (this == &other) return *this;
  FreeBuffer();
  m_dwWritePos = other.m_dwWritePos;
  m_dwReadPos = other.m_dwReadPos;
  m_dwUsed = other.m_dwUsed;
  m_dwFree = other.m_dwFree;
  m_dwTotal = other.m_dwTotal;
  m_dwLastCount = other.m_dwLastCount;
  m_dwError = other.m_dwError;
  m_pBuffer = other.m_pBuffer;
  m_pHead = other.m_pHead;
  m_dwHeadSize = other.m_dwHeadSize;
  m_bHeadPending = other.m_bHeadPending;
  other.Reset();
  return *this;
}

void CZED_RingBuf::Reset() {
  m_dwWritePos = 0;
  m_dwReadPos = 0;
  m_dwUsed = 0;
  m_dwFree = 0;
  m_dwTotal = 0;
  m_dwLastCount = 0;
  m_dwError = 0;
  m_pBuffer = nullptr;
  m_pHead = nullptr;
  m_dwHeadSize = 0;
  m_bHeadPending = FALSE;
}

BOOL CZED_RingBuf::AllocBuffer(DWORD dwSize) {
  const bool bWasHeld = AllocationStart() != nullptr;
  FreeBuffer();

  BYTE* p = nullptr;
  if (!TakeInjectedFailure()) {
    if (dwSize > RB_HEAP_LIMIT) {
      void* v = mmap(nullptr, VirtualBytes(dwSize), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      p = v == MAP_FAILED ? nullptr : static_cast<BYTE*>(v);
    } else {
      p = new (std::nothrow) BYTE[dwSize];
    }
  }
  if (p == nullptr) {
    m_dwError = RB_E_ALLOC;
    return FALSE;
  }
  m_pBuffer = p;
  m_dwTotal = dwSize;
  m_dwFree = dwSize;
  if (bWasHeld) {
    m_dwError = RB_E_BUFFER_HELD;
    return FALSE;
  }
  return TRUE;
}

BOOL CZED_RingBuf::FreeBuffer() {
  BOOL bResult = TRUE;
  BYTE* pStart = AllocationStart();
  if (pStart != nullptr) {
    if (m_dwTotal > RB_HEAP_LIMIT) {
      bResult = munmap(pStart, VirtualBytes(m_dwTotal)) == 0 ? TRUE : FALSE;
    } else {
      delete[] pStart;
    }
  }
  Reset();
  return bResult;
}

void CZED_RingBuf::ClearPositions() {
  // A head that was reserved and never filled is given back, so the region is whole again.
  if (m_bHeadPending) {
    m_pBuffer = m_pHead;
    m_bHeadPending = FALSE;
    m_dwHeadSize = 0;
  }
  m_dwWritePos = 0;
  m_dwReadPos = 0;
  m_dwUsed = 0;
  m_dwLastCount = 0;
  m_dwFree = m_dwTotal;
}

BOOL CZED_RingBuf::WriteData(const void* pSrc, DWORD dwSize) {
  if (m_dwError != 0) return FALSE;
  m_dwLastCount = 0;
  if (dwSize == 0) return TRUE;
  if (pSrc == nullptr) return FALSE;
  if (dwSize > m_dwFree) m_dwError = RB_E_WRITE_OVER_FREE;

  const BYTE* src = static_cast<const BYTE*>(pSrc);
  const DWORD dwRegion = RegionSize();
  const DWORD dwStore = std::min(dwSize, m_dwFree);
  // Up to the end of the region first, then from its start; the free count keeps the second
  // part short of the read position.
  const DWORD dwFirst = std::min(dwStore, dwRegion - m_dwWritePos);
  const DWORD dwRest = dwStore - dwFirst;
  if (dwFirst != 0) {
    std::memcpy(m_pBuffer + m_dwWritePos, src, dwFirst);
    m_dwWritePos += dwFirst;
  }
  if (dwRest != 0) {
    std::memcpy(m_pBuffer, src + dwFirst, dwRest);
    m_dwWritePos = dwRest;
  }
  m_dwUsed += dwStore;
  m_dwLastCount = dwStore;
  m_dwFree = m_dwTotal - m_dwUsed;
  if (dwStore < dwSize) {
    m_dwError = RB_E_SHORT_WRITE;
    return FALSE;
  }
  return TRUE;
}

BOOL CZED_RingBuf::ReadData(void* pDst, DWORD dwSize) {
  if (m_dwError != 0) return FALSE;
  m_dwLastCount = 0;
  if (m_bHeadPending) {
    // The header must be the first byte served; nothing of the page goes out before it.
    m_dwError = RB_E_HEAD_UNFILLED;
    return FALSE;
  }
  const DWORD dwHeld = m_dwUsed;
  if (dwHeld == 0) return TRUE;  // empty: the caller checks the count
  if (dwSize == 0) return TRUE;
  if (pDst == nullptr) return FALSE;

  BOOL bResult = TRUE;
  if (dwSize > dwHeld) {
    m_dwError = RB_E_READ_OVER_HELD;
    bResult = FALSE;
  }
  BYTE* dst = static_cast<BYTE*>(pDst);
  const DWORD dwRegion = RegionSize();
  const DWORD dwTake = std::min(dwSize, dwHeld);
  const DWORD dwToEnd = m_dwReadPos < m_dwWritePos ? m_dwWritePos - m_dwReadPos
                                                   : dwRegion - m_dwReadPos;
  const DWORD dwFirst = std::min(dwTake, dwToEnd);
  const DWORD dwRest = dwTake - dwFirst;
  std::memcpy(dst, m_pBuffer + m_dwReadPos, dwFirst);
  if (dwRest != 0) std::memcpy(dst + dwFirst, m_pBuffer, dwRest);

  if (dwTake == dwHeld) {
    m_dwReadPos = 0;
    m_dwWritePos = 0;
  } else if (dwRest != 0) {
    m_dwReadPos = dwRest;
  } else {
    m_dwReadPos += dwFirst;
    if (m_dwReadPos == dwRegion) m_dwReadPos = 0;
  }
  m_dwUsed -= dwTake;
  m_dwLastCount = dwTake;
  m_dwFree = m_dwTotal - m_dwUsed;
  return bResult;
}

BOOL CZED_RingBuf::ReserveHead(DWORD dwSize) {
  // Only on an empty ring, once per page, and never the whole buffer.
  if (m_pBuffer == nullptr || m_bHeadPending || m_dwUsed != 0) return FALSE;
  if (dwSize == 0 || dwSize >= m_dwTotal) return FALSE;
  m_dwReadPos = 0;
  m_dwWritePos = 0;
  m_pHead = m_pBuffer;
  m_pBuffer += dwSize;
  m_dwHeadSize = dwSize;
  m_bHeadPending = TRUE;
  m_dwUsed = dwSize;
  m_dwFree = m_dwTotal - m_dwUsed;
  return TRUE;
}

BOOL CZED_RingBuf::FillHead(const void* pSrc, DWORD dwSize) {
  if (!m_bHeadPending || dwSize != m_dwHeadSize || pSrc == nullptr) return FALSE;
  // Nothing can have been read while the head was pending, so the page's data lies in one
  // piece right behind the head.
  std::memcpy(m_pHead, pSrc, dwSize);
  m_pBuffer = m_pHead;
  m_dwWritePos += dwSize;
  m_bHeadPending = FALSE;
  return TRUE;
}
