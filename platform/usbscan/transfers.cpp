// The broker's device side: transfers to and from the device, their ends, the interrupt
// wait shared by a device's waiters, and cancels.
#include <algorithm>
#include <cstring>

#include "platform/device_frames.h"
#include "platform/usbscan/broker_impl.h"

namespace platform::usbscan {

using namespace platform::frames;

namespace {

DWORD StatusOf(TransferStatus s) {
  switch (s) {
    case TransferStatus::kCompleted:
      return 0;
    case TransferStatus::kCancelled:
      return ERROR_OPERATION_ABORTED;
    case TransferStatus::kNoDevice:
      return ERROR_DEVICE_NOT_CONNECTED;
    case TransferStatus::kTimedOut:
      return ERROR_SEM_TIMEOUT;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace

// One URB's worth: libusb cuts a longer bulk transfer into URBs of 16 KiB and may end it,
// when one of them fails or overflows, with the others still in the kernel.
constexpr size_t kPiece = 16 << 10;

Transfer* Broker::Impl::NewTransfer(Device* d, Client* c, uint32_t id, uint32_t kind, size_t size) {
  auto x = std::make_unique<Transfer>();
  x->device = d;
  x->owner = c != nullptr ? c->serial : 0;
  x->id = id;
  x->kind = kind;
  x->size = size;
  if (kind != kBulkOut) {
    try {
      x->buffer.reset(new uint8_t[kReplyHead + size]);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return x.release();
}

// Frees x and gives back what it held of the budget.
void Broker::Impl::Free(Transfer* x) {
  Give(Owner(x->owner), x->device, x->charge);
  delete x;
}

// Submits x's next piece (the interrupt wait whole); false when the device refused it,
// with the code in *status.
bool Broker::Impl::SubmitPiece(Transfer* x, DWORD* status) {
  Device* d = x->device;
  const bool interrupt = x->kind == kEventWait;
  x->piece = interrupt ? x->size : std::min(kPiece, x->size - x->moved);
  const uint8_t endpoint = interrupt ? d->ep.interruptIn : x->kind == kBulkOut ? d->ep.bulkOut : d->ep.bulkIn;
  x->usb = d->handle->NewTransfer(interrupt ? TransferType::kInterrupt : TransferType::kBulk, endpoint,
                                  x->Data() + x->moved, x->piece,
                                  [this, x](TransferStatus st, size_t actual) { Done(x, st, actual); });
  if (x->usb == nullptr) {
    *status = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  const int r = x->usb->Submit();
  if (r != 0) {
    x->usb.reset();
    *status = r == kUsbNoDevice ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
    if (r == kUsbNoDevice) Vanished(d);
    return false;
  }
  x->inFlight = true;
  d->transfers.insert(x);
  return true;
}

// Submits the interrupt wait; false (x freed) when the device refused it.
bool Broker::Impl::Submit(Transfer* x, DWORD* status) {
  if (SubmitPiece(x, status)) return true;
  Free(x);
  return false;
}

void Broker::Impl::Done(Transfer* x, TransferStatus st, size_t length) {
  Device* d = x->device;
  d->transfers.erase(x);
  x->inFlight = false;
  DWORD status = StatusOf(st);
  if (st == TransferStatus::kNoDevice) Vanished(d);
  if (st == TransferStatus::kStall && !d->gone) {
    // The endpoint halted: this request fails, and the halt is cleared before the next.
    const uint8_t endpoint =
        x->kind == kEventWait ? d->ep.interruptIn : x->kind == kBulkOut ? d->ep.bulkOut : d->ep.bulkIn;
    if (d->handle->ClearHalt(endpoint) == kUsbNoDevice) Vanished(d);
  }
  if (d->gone && !x->aborted) status = ERROR_DEVICE_NOT_CONNECTED;
  const size_t actual = std::min(length, x->piece);
  if (x->kind != kEventWait) {
    BulkDone(x, status, actual);
    return;
  }
  d->interrupt = nullptr;
  std::unique_ptr<Transfer> gone(x);
  OnInterrupt(d, status, x->Data(), static_cast<uint32_t>(actual));
}

// A piece is back: the next one goes, or the request ends (the last piece, a short one, a
// failure, a cancel).
void Broker::Impl::BulkDone(Transfer* x, DWORD status, size_t actual) {
  Device* d = x->device;
  x->moved += actual;
  if (status == 0 && actual == x->piece && x->moved < x->size && !x->aborted) {
    DWORD why = 0;
    BulkPipe* p = x->kind == kBulkOut ? &d->bulkOut : &d->bulkIn;
    if (x->moved + kPiece >= x->size && p->streaming == x) p->streaming = nullptr;  // the last piece
    if (SubmitPiece(x, &why)) {
      if (p->streaming == nullptr) Advance(d, p);
      return;
    }
    status = why;
  }
  EndBulk(x, status);
}

// Ends a bulk request: its client hears, the pipe moves on.
void Broker::Impl::EndBulk(Transfer* x, DWORD status) {
  Device* d = x->device;
  BulkPipe* p = x->kind == kBulkOut ? &d->bulkOut : &d->bulkIn;
  Client* c = Owner(x->owner);
  if (c != nullptr) c->pending.erase(x->id);
  const uint32_t count = status == 0 ? static_cast<uint32_t>(x->moved) : 0;
  if (x->kind == kBulkOut || count == 0 || c == nullptr || c->Off() || kReplyHead + count < x->size / 2) {
    Complete(c, x->id, status, count, x->kind == kBulkOut ? nullptr : x->Data(), x->kind == kBulkOut ? 0 : count);
  } else {
    // The data goes as it lies, the completion's header before it, with what it holds.
    Frame f;
    f.size = kReplyHead + count;
    f.bytes = std::move(x->buffer);
    f.charge = x->charge;
    Give(c, d, x->charge);
    x->charge = 0;
    uint8_t* p = f.bytes.get();
    Put32(p, kComplete);
    Put32(p + 4, x->id);
    Put32(p + 8, 8 + count);
    Put32(p + 12, status);
    Put32(p + 16, count);
    Queue(c, std::move(f));
  }
  if (p->streaming == x) p->streaming = nullptr;
  Free(x);
  Advance(d, p);
}

// Starts the requests waiting on a pipe, in order, until one has more pieces to send.
void Broker::Impl::Advance(Device* d, BulkPipe* p) {
  if (p->advancing) return;  // an end met on the way: the loop below goes on
  p->advancing = true;
  while (p->streaming == nullptr && !p->waiting.empty()) {
    Transfer* x = p->waiting.front();
    p->waiting.pop_front();
    DWORD status = ERROR_DEVICE_NOT_CONNECTED;
    if (!d->gone && SubmitPiece(x, &status)) {
      if (x->size > kPiece) p->streaming = x;
      continue;
    }
    EndBulk(x, status);
  }
  p->advancing = false;
}

void Broker::Impl::OnInterrupt(Device* d, DWORD status, const uint8_t* data, uint32_t n) {
  // Waits cancelled meanwhile end now that the transfer is back.
  for (const Waiter& w : d->aborted) EndWait(w, ERROR_OPERATION_ABORTED, nullptr, 0);
  d->aborted.clear();
  if (status == 0) {
    if (d->waiters.empty()) {
      if (d->held.size() < kHeldPackets) d->held.emplace_back(data, data + n);
    } else {
      Deliver(d, data, n);
    }
  } else if (status != ERROR_OPERATION_ABORTED) {
    // The device failed the wait: every waiter hears it.
    for (const Waiter& w : d->waiters) EndWait(w, status, nullptr, 0);
    d->waiters.clear();
  }
  ArmInterrupt(d);
}

void Broker::Impl::Deliver(Device* d, const uint8_t* data, uint32_t n) {
  const Waiter w = d->waiters.front();
  d->waiters.pop_front();
  if (n > w.max)
    EndWait(w, ERROR_INSUFFICIENT_BUFFER, nullptr, 0);
  else
    EndWait(w, 0, data, n);
}

void Broker::Impl::EndWait(const Waiter& w, DWORD status, const uint8_t* data, uint32_t n) {
  Client* c = Owner(w.owner);
  if (c == nullptr) return;
  c->pending.erase(w.id);
  Complete(c, w.id, status, n, data, n);
}

// One interrupt transfer stands while anyone waits.
void Broker::Impl::ArmInterrupt(Device* d) {
  while (!d->waiters.empty() && !d->held.empty()) {
    const std::vector<uint8_t> p = std::move(d->held.front());
    d->held.pop_front();
    Deliver(d, p.data(), static_cast<uint32_t>(p.size()));
  }
  if (d->waiters.empty() || d->interrupt != nullptr || d->gone) return;
  Transfer* x = NewTransfer(d, nullptr, 0, kEventWait, d->ep.interruptSize);
  DWORD status = ERROR_NOT_ENOUGH_MEMORY;
  if (x != nullptr) {
    if (Submit(x, &status)) {
      d->interrupt = x;
      return;
    }
  }
  for (const Waiter& w : d->waiters) EndWait(w, status, nullptr, 0);
  d->waiters.clear();
}

// Queues a bulk request on its endpoint; its transfer holds the request's `charge`.
void Broker::Impl::StartBulk(Device* d, Client* c, Request& r, size_t charge) {
  const bool out = r.kind == kBulkOut;
  const size_t size = out ? r.data.size() : std::min<uint32_t>(r.max, kMaxPayload);
  Transfer* x = !out && size == 0 ? nullptr : NewTransfer(d, c, r.id, r.kind, size);
  if (x == nullptr) {
    Give(c, d, charge);
    Complete(c, r.id, !out && size == 0 ? 0 : ERROR_NOT_ENOUGH_MEMORY, 0, nullptr, 0);
    return;
  }
  x->charge = charge;
  if (out) x->bytes = std::move(r.data);
  c->pending[x->id] = x;
  BulkPipe* p = out ? &d->bulkOut : &d->bulkIn;
  p->waiting.push_back(x);
  Advance(d, p);
}

// An aborted bulk request in flight ends from its callback (with 995); one still queued ends now.
void Broker::Impl::AbortBulk(Device* d, Transfer* x) {
  if (x->inFlight) {
    x->usb->Cancel();
  } else {
    BulkPipe* p = x->kind == kBulkOut ? &d->bulkOut : &d->bulkIn;
    if (auto at = std::find(p->waiting.begin(), p->waiting.end(), x); at != p->waiting.end()) p->waiting.erase(at);
    EndBulk(x, ERROR_OPERATION_ABORTED);
  }
}

void Broker::Impl::Cancel(Device* d, Client* c, uint32_t id) {
  auto it = c->pending.find(id);
  if (it != c->pending.end() && it->second != nullptr) {
    Transfer* x = it->second;
    x->aborted = true;
    AbortBulk(d, x);
    return;
  }
  if (it == c->pending.end()) return;  // not in flight (perhaps just completed)
  auto w = std::find_if(d->waiters.begin(), d->waiters.end(),
                        [&](const Waiter& x) { return x.owner == c->serial && x.id == id; });
  if (w == d->waiters.end()) return;
  const Waiter gone = *w;
  d->waiters.erase(w);
  if (d->waiters.empty() && d->interrupt != nullptr) {
    d->aborted.push_back(gone);
    d->interrupt->aborted = true;
    d->interrupt->usb->Cancel();
  } else {
    EndWait(gone, ERROR_OPERATION_ABORTED, nullptr, 0);
  }
}

}  // namespace platform::usbscan
