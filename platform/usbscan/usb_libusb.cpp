// The broker's USB interface on libusb.
#include <sys/time.h>

#include <map>

#include "platform/usbscan/usb.h"

namespace platform::usbscan {

// Carries the USB interface out on libusb, with one object each for the library context, a device,
// an opened device and a transfer. OpenLibusb starts the library and returns a Context, which
// turns raw device pointers into shared Device objects; a Device opens a Handle, and a Handle
// makes Transfers. Completions and hot-plug events come back through static callbacks that find
// their object by the user pointer given to libusb. Result codes are mostly passed through
// unchanged. Devices point back at their Context, so they must be gone before it is.
const char* UsbErrorName(int code) { return libusb_error_name(code); }

namespace {

// LIBUSB_TRANSFER_ERROR and statuses this switch does not list both end as kError.
TransferStatus StatusOf(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED:
      return TransferStatus::kCompleted;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return TransferStatus::kTimedOut;
    case LIBUSB_TRANSFER_CANCELLED:
      return TransferStatus::kCancelled;
    case LIBUSB_TRANSFER_STALL:
      return TransferStatus::kStall;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return TransferStatus::kNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
      return TransferStatus::kOverflow;
    default:
      return TransferStatus::kError;
  }
}

class Transfer final : public UsbTransfer {
 public:
  Transfer(libusb_transfer* t, TransferDone done) : t_(t), done_(std::move(done)) {}
  ~Transfer() override { libusb_free_transfer(t_); }
  int Submit() override { return libusb_submit_transfer(t_); }
  int Cancel() override { return libusb_cancel_transfer(t_); }

  static void LIBUSB_CALL OnDone(libusb_transfer* t) {
    // user_data is the Transfer that NewTransfer passed in, so that object must stay at its
    // address until the completion has run.
    auto* self = static_cast<Transfer*>(t->user_data);
    // The callback may destroy this transfer: it runs from a copy.
    const TransferDone done = self->done_;
    // The arguments are read from t before the call, and nothing touches self or t after it, since
    // both may be gone by then. A negative length counts as 0 rather than turning into a huge
    // size_t.
    done(StatusOf(t->status), static_cast<size_t>(t->actual_length > 0 ? t->actual_length : 0));
  }

 private:
  libusb_transfer* t_;
  TransferDone done_;
};

class Handle final : public UsbHandle {
 public:
  explicit Handle(libusb_device_handle* h) : h_(h) {}
  ~Handle() override { libusb_close(h_); }
  int Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
              unsigned timeoutMs) override {
    return libusb_control_transfer(h_, requestType, request, value, index, data, length, timeoutMs);
  }
  int KernelDriverActive(uint8_t i) override { return libusb_kernel_driver_active(h_, i); }
  int DetachKernelDriver(uint8_t i) override { return libusb_detach_kernel_driver(h_, i); }
  int AttachKernelDriver(uint8_t i) override { return libusb_attach_kernel_driver(h_, i); }
  int ClaimInterface(uint8_t i) override { return libusb_claim_interface(h_, i); }
  int ReleaseInterface(uint8_t i) override { return libusb_release_interface(h_, i); }
  int SetAltSetting(uint8_t i, uint8_t alt) override { return libusb_set_interface_alt_setting(h_, i, alt); }
  int ClearHalt(uint8_t endpoint) override { return libusb_clear_halt(h_, endpoint); }
  std::unique_ptr<UsbTransfer> NewTransfer(TransferType type, uint8_t endpoint, uint8_t* buffer, size_t length,
                                           TransferDone done) override {
    // Zero isochronous packets: bulk and interrupt transfers use none.
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return nullptr;
    auto x = std::make_unique<Transfer>(t, std::move(done));
    // The last argument, 0, means no timeout: a submitted transfer stays pending until it
    // completes, fails or is cancelled. The length is passed as an int, so it must fit one.
    if (type == TransferType::kInterrupt)
      libusb_fill_interrupt_transfer(t, h_, endpoint, buffer, static_cast<int>(length), Transfer::OnDone, x.get(), 0);
    else
      libusb_fill_bulk_transfer(t, h_, endpoint, buffer, static_cast<int>(length), Transfer::OnDone, x.get(), 0);
    return x;
  }

 private:
  libusb_device_handle* h_;
};

class Context;

class Device final : public UsbDevice {
 public:
  // Takes its own libusb reference, so the device outlives the list or event it came from.
  Device(Context* ctx, libusb_device* d) : ctx_(ctx), d_(libusb_ref_device(d)) {}
  ~Device() override;
  int DeviceDescriptor(libusb_device_descriptor* out) override { return libusb_get_device_descriptor(d_, out); }
  int ConfigDescriptor(std::shared_ptr<const libusb_config_descriptor>* out) override {
    libusb_config_descriptor* config = nullptr;
    int r = libusb_get_active_config_descriptor(d_, &config);
    // Reading the active configuration fails on an unconfigured device, for example; index 0 is
    // then the first configuration.
    if (r != 0) r = libusb_get_config_descriptor(d_, 0, &config);
    if (r != 0 || config == nullptr) return r != 0 ? r : LIBUSB_ERROR_OTHER;
    // The descriptor is freed by libusb's own function when the last holder lets go. On failure
    // *out is left untouched.
    out->reset(config, [](const libusb_config_descriptor* c) {
      libusb_free_config_descriptor(const_cast<libusb_config_descriptor*>(c));
    });
    return 0;
  }
  uint8_t Bus() override { return libusb_get_bus_number(d_); }
  std::vector<uint8_t> Ports() override {
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(d_, ports, sizeof ports);
    // The root hub gives an empty path, and so does an error, since a negative n counts as 0. A
    // device on port 4 of a hub on port 1 gives {1, 4}.
    return std::vector<uint8_t>(ports, ports + (n > 0 ? n : 0));
  }
  int Open(std::unique_ptr<UsbHandle>* out) override {
    libusb_device_handle* h = nullptr;
    const int r = libusb_open(d_, &h);
    if (r == 0) *out = std::make_unique<Handle>(h);
    return r;
  }

 private:
  Context* ctx_;
  libusb_device* d_;
};

class Context final : public UsbContext {
 public:
  explicit Context(libusb_context* ctx) : ctx_(ctx) {}
  ~Context() override {
    // Deregistered while the library context still exists; libusb_exit ends it.
    if (hasCallback_) libusb_hotplug_deregister_callback(ctx_, callback_);
    libusb_exit(ctx_);
  }

  // The one object of a device while anyone holds it.
  UsbDevicePtr Wrap(libusb_device* d) {
    // The map holds weak pointers, so it keeps no device alive. An entry whose object has gone is
    // replaced by a new one.
    auto it = known_.find(d);
    if (it != known_.end())
      if (UsbDevicePtr p = it->second.lock()) return p;
    auto p = std::make_shared<Device>(this, d);
    known_[d] = p;
    return p;
  }
  void Forget(libusb_device* d) {
    auto it = known_.find(d);
    // Erased only if expired: an entry that already refers to a newer live object stays.
    if (it != known_.end() && it->second.expired()) known_.erase(it);
  }

  int Devices(std::vector<UsbDevicePtr>* out) override {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n; ++i) out->push_back(Wrap(list[i]));
    // The 1 also drops the list's references; the wrapped devices keep theirs.
    if (list != nullptr) libusb_free_device_list(list, 1);
    return n < 0 ? static_cast<int>(n) : 0;
  }
  bool HasHotplug() override { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }
  int WatchHotplug(bool enumerate, std::function<void(const UsbDevicePtr&, bool)> event) override {
    if (hasCallback_) return LIBUSB_ERROR_BUSY;
    // Stored before registering, because enumeration calls OnHotplug from inside the register
    // call.
    event_ = std::move(event);
    const int r = libusb_hotplug_register_callback(
        ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
        enumerate ? LIBUSB_HOTPLUG_ENUMERATE : LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, this, &callback_);
    hasCallback_ = r == 0;
    return r;
  }
  std::vector<pollfd> PollFds() override {
    std::vector<pollfd> fds;
    if (const libusb_pollfd** pl = libusb_get_pollfds(ctx_)) {
      for (const libusb_pollfd** p = pl; *p != nullptr; ++p) fds.push_back({(*p)->fd, (*p)->events, 0});
      libusb_free_pollfds(pl);
    }
    return fds;
  }
  int NextTimeoutMs() override {
    timeval tv{};
    if (libusb_get_next_timeout(ctx_, &tv) != 1) return -1;
    // Rounded up so that a poll does not wake before the timer is due: 1500 microseconds gives 1 +
    // 1 = 2 ms. The wait is capped at one minute.
    const long ms = tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1;
    return static_cast<int>(ms < 60000 ? ms : 60000);
  }
  void HandleEvents(int timeoutMs) override {
    // 2500 ms becomes 2 s and 500000 microseconds. The -1 of NextTimeoutMs is not a wait to pass
    // in here.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
  }

 private:
  static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* d, libusb_hotplug_event e, void* self) {
    auto* c = static_cast<Context*>(self);
    if (c->event_) c->event_(c->Wrap(d), e == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    // Returning 0 keeps the callback registered; 1 would make libusb remove it.
    return 0;
  }

  libusb_context* ctx_;
  libusb_hotplug_callback_handle callback_ = 0;
  bool hasCallback_ = false;
  std::function<void(const UsbDevicePtr&, bool)> event_;
  std::map<libusb_device*, std::weak_ptr<Device>> known_;
};

Device::~Device() {
  // Forget comes first: until the unref, our reference keeps this address from being reused for
  // another device, so the key still means this one.
  ctx_->Forget(d_);
  libusb_unref_device(d_);
}

}  // namespace

std::unique_ptr<UsbContext> OpenLibusb(int* error) {
  libusb_context* ctx = nullptr;
  const int r = libusb_init(&ctx);
  if (error) *error = r;
  if (r != 0) return nullptr;
  // From here the Context owns ctx and ends it in its destructor.
  return std::make_unique<Context>(ctx);
}

}  // namespace platform::usbscan
