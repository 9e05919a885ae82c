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

Transfer* Broker::Impl::NewTransfer(Device* d, Client* c, uint32_t id, uint32_t kind, size_t size, TransferType type,
                                    uint8_t endpoint) {
  auto x = std::make_unique<Transfer>();
  x->device = d;
  x->client = c;
  x->id = id;
  x->kind = kind;
  x->size = size;
  try {
    x->buffer.reset(new uint8_t[size > 0 ? size : 1]);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  Transfer* raw = x.get();
  x->usb = d->handle->NewTransfer(type, endpoint, x->buffer.get(), size,
                                  [this, raw](TransferStatus st, size_t actual) { Done(raw, st, actual); });
  if (x->usb == nullptr) return nullptr;
  return x.release();
}

void Broker::Impl::Free(Transfer* x) { delete x; }

// Submits x; false (x freed) when the device refused it, with the code in *status.
bool Broker::Impl::Submit(Transfer* x, DWORD* status) {
  const int r = x->usb->Submit();
  if (r != 0) {
    *status = r == kUsbNoDevice ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
    if (r == kUsbNoDevice) x->device->gone = true;
    Free(x);
    return false;
  }
  x->device->transfers.insert(x);
  if (x->client) {
    x->client->pending[x->id] = x;
    x->client->held += x->size;
  }
  return true;
}

void Broker::Impl::Done(Transfer* x, TransferStatus st, size_t length) {
  Device* d = x->device;
  d->transfers.erase(x);
  if (x->client) {
    x->client->pending.erase(x->id);
    x->client->held -= x->size;
  }
  DWORD status = StatusOf(st);
  if (st == TransferStatus::kNoDevice) d->gone = true;
  if (d->gone && !x->aborted) status = ERROR_DEVICE_NOT_CONNECTED;
  const uint32_t actual = static_cast<uint32_t>(std::min(length, x->size));
  if (x->kind == kEventWait) {
    d->interrupt = nullptr;
    OnInterrupt(d, status, x->buffer.get(), actual);
  } else if (x->kind == kBulkOut) {
    Complete(x->client, x->id, status, status == 0 ? actual : 0, nullptr, 0);
  } else {
    Complete(x->client, x->id, status, status == 0 ? actual : 0, x->buffer.get(), status == 0 ? actual : 0);
  }
  Free(x);
}

void Broker::Impl::OnInterrupt(Device* d, DWORD status, const uint8_t* data, uint32_t n) {
  // Waits cancelled meanwhile end now that the transfer is back.
  for (const Waiter& w : d->aborted) Complete(w.client, w.id, ERROR_OPERATION_ABORTED, 0, nullptr, 0);
  d->aborted.clear();
  if (status == 0) {
    if (d->waiters.empty()) {
      if (d->held.size() < kHeldPackets) d->held.emplace_back(data, data + n);
    } else {
      Deliver(d, data, n);
    }
  } else if (status != ERROR_OPERATION_ABORTED) {
    // The device failed the wait: every waiter hears it.
    for (const Waiter& w : d->waiters) Complete(w.client, w.id, status, 0, nullptr, 0);
    d->waiters.clear();
  }
  ArmInterrupt(d);
}

void Broker::Impl::Deliver(Device* d, const uint8_t* data, uint32_t n) {
  const Waiter w = d->waiters.front();
  d->waiters.pop_front();
  if (n > w.max)
    Complete(w.client, w.id, ERROR_INSUFFICIENT_BUFFER, 0, nullptr, 0);
  else
    Complete(w.client, w.id, 0, n, data, n);
}

// One interrupt transfer stands while anyone waits.
void Broker::Impl::ArmInterrupt(Device* d) {
  while (!d->waiters.empty() && !d->held.empty()) {
    const std::vector<uint8_t> p = std::move(d->held.front());
    d->held.pop_front();
    Deliver(d, p.data(), static_cast<uint32_t>(p.size()));
  }
  if (d->waiters.empty() || d->interrupt != nullptr || d->gone) return;
  Transfer* x = NewTransfer(d, nullptr, 0, kEventWait, d->ep.interruptSize, TransferType::kInterrupt,
                            d->ep.interruptIn);
  DWORD status = ERROR_NOT_ENOUGH_MEMORY;
  if (x != nullptr) {
    if (Submit(x, &status)) {
      d->interrupt = x;
      return;
    }
  }
  for (const Waiter& w : d->waiters) Complete(w.client, w.id, status, 0, nullptr, 0);
  d->waiters.clear();
}

void Broker::Impl::StartBulk(Device* d, Client* c, const Request& r) {
  const bool out = r.kind == kBulkOut;
  const size_t size = out ? r.data.size() : std::min<uint32_t>(r.max, kMaxPayload);
  if (!out && size == 0) {
    Complete(c, r.id, 0, 0, nullptr, 0);
    return;
  }
  Transfer* x = NewTransfer(d, c, r.id, r.kind, size, TransferType::kBulk, out ? d->ep.bulkOut : d->ep.bulkIn);
  DWORD status = ERROR_NOT_ENOUGH_MEMORY;
  if (x != nullptr) {
    if (out && size > 0) std::memcpy(x->buffer.get(), r.data.data(), size);
    if (Submit(x, &status)) return;
  }
  Complete(c, r.id, status, 0, nullptr, 0);
}

void Broker::Impl::Cancel(Device* d, Client* c, uint32_t id) {
  auto it = c->pending.find(id);
  if (it != c->pending.end()) {
    it->second->aborted = true;
    it->second->usb->Cancel();  // completes with 995 from its callback
    return;
  }
  auto w = std::find_if(d->waiters.begin(), d->waiters.end(),
                        [&](const Waiter& x) { return x.client == c && x.id == id; });
  if (w == d->waiters.end()) return;
  const Waiter gone = *w;
  d->waiters.erase(w);
  if (d->waiters.empty() && d->interrupt != nullptr) {
    d->aborted.push_back(gone);
    d->interrupt->aborted = true;
    d->interrupt->usb->Cancel();
  } else {
    Complete(c, id, ERROR_OPERATION_ABORTED, 0, nullptr, 0);
  }
}

}  // namespace platform::usbscan
