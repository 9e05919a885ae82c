#include "platform/usbscan/broker.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include "platform/usbscan/broker_impl.h"

namespace platform::usbscan {

namespace {
constexpr int kListenRetryMs = 100;
}  // namespace

void Broker::Impl::Sweep() {
  for (auto& d : devices) {
    for (auto& c : d->clients) {
      if (c->broken) Drop(c.get());
      if (!c->Off() && c->stalled) Read(d.get(), c.get());  // room may have come
    }
    for (auto& c : d->clients)
      if (c->broken) Drop(c.get());
    if (d->gone && d->listenFd >= 0) Retire(d.get(), true);
    d->clients.erase(std::remove_if(d->clients.begin(), d->clients.end(),
                                    [](const std::unique_ptr<Client>& c) { return c->dead; }),
                     d->clients.end());
  }
  devices.erase(std::remove_if(devices.begin(), devices.end(),
                               [this](const std::unique_ptr<Device>& d) { return Finish(d.get()); }),
                devices.end());
}

Broker::Broker(BrokerOptions options, std::unique_ptr<UsbContext> usb) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  impl_->usb = std::move(usb);
}

Broker::~Broker() {
  Impl& m = *impl_;
  m.arrived.clear();
  m.left.clear();
  m.devices.clear();
  m.usb.reset();
  if (m.spareFd >= 0) close(m.spareFd);
}

bool Broker::Start(std::string* error) {
  Impl& m = *impl_;
  if (const group* g = getgrnam("scanner")) {
    m.haveScannerGroup = true;
    m.scannerGroup = g->gr_gid;
  }
  if (!m.PrepareFolder(error)) return false;
  if (m.opt.systemFolder && !m.haveScannerGroup)
    m.Log("no scanner group: the devices in " + m.opt.dir +
          " are refused to everyone but root (groupadd --system scanner, then restart the broker)");
  // The descriptors it may need, where the hard limit allows; one kept for refusing.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < kDescriptorsNeeded) {
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, kDescriptorsNeeded);
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (m.spareFd < 0) m.spareFd = eventfd(0, EFD_CLOEXEC);
  if (m.usb == nullptr) {
    int r = 0;
    m.usb = OpenLibusb(&r);
    if (m.usb == nullptr) {
      *error = std::string("the USB library cannot start: ") + UsbErrorName(r);
      return false;
    }
  }
  return true;
}

void Broker::Begin() {
  Impl& m = *impl_;
  m.WatchDevices();
  m.TakeHotplug();
}

bool Broker::Step(int stopFd, int timeoutMs) {
  Impl& m = *impl_;
  std::vector<pollfd> fds;
  fds.push_back({stopFd, POLLIN, 0});
  const size_t usbFirst = fds.size();
  for (const pollfd& p : m.usb->PollFds()) fds.push_back(p);
  const size_t usbEnd = fds.size();
  struct Slot {
    Device* d;
    Client* c;  // null: the listening socket
  };
  std::vector<Slot> slots;
  for (auto& d : m.devices) {
    if (d->listenFd >= 0 && !m.listenPaused) {
      fds.push_back({d->listenFd, POLLIN, 0});
      slots.push_back({d.get(), nullptr});
    }
    for (auto& c : d->clients) {
      if (c->dead) continue;
      const short in = c->stalled ? 0 : POLLIN;  // a waiting client's hang-up still shows
      fds.push_back({c->fd, static_cast<short>(in | (c->out.empty() ? 0 : POLLOUT)), 0});
      slots.push_back({d.get(), c.get()});
    }
  }
  int timeout = m.usb->NextTimeoutMs();
  const bool usbTimer = timeout >= 0;
  if (timeoutMs >= 0 && (timeout < 0 || timeoutMs < timeout)) timeout = timeoutMs;
  // Listening waits for a descriptor to come free, and tries again after a while.
  const bool paused = m.listenPaused;
  if (paused && (timeout < 0 || timeout > kListenRetryMs)) timeout = kListenRetryMs;
  if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return false;
  if (fds[0].revents != 0) return false;
  if (paused) m.listenPaused = false;
  bool usbReady = usbTimer;
  for (size_t i = usbFirst; i < usbEnd; ++i) usbReady |= fds[i].revents != 0;
  if (usbReady) m.usb->HandleEvents(0);
  m.TakeHotplug();
  // Clients first: a connection that ended frees its place for one waiting to come in.
  for (size_t i = usbEnd; i < fds.size(); ++i) {
    const Slot& s = slots[i - usbEnd];
    if (fds[i].revents == 0 || s.c == nullptr) continue;
    if (s.c->Off()) continue;
    if (fds[i].revents & POLLOUT) m.Flush(s.c);
    if (s.c->Off()) continue;
    if (s.c->stalled && (fds[i].revents & (POLLHUP | POLLERR)))
      m.Drop(s.c);  // gone while it waited
    else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
      m.Read(s.d, s.c);
  }
  for (size_t i = usbEnd; i < fds.size(); ++i) {
    const Slot& s = slots[i - usbEnd];
    if (fds[i].revents != 0 && s.c == nullptr && s.d->listenFd >= 0) m.Accept(s.d);
  }
  m.Sweep();
  return true;
}

void Broker::End() {
  Impl& m = *impl_;
  // Every device back: transfers cancelled and reaped, interfaces released, drivers returned.
  for (auto& d : m.devices) m.Retire(d.get(), false);
  for (int round = 0; round < 1000 && !m.devices.empty(); ++round) {
    m.Sweep();
    if (!m.devices.empty()) m.usb->HandleEvents(10);
  }
}

void Broker::Run(int stopFd) {
  Begin();
  while (Step(stopFd, -1)) {
  }
  End();
}

bool ParseIdPair(const std::string& text, std::pair<uint16_t, uint16_t>* out) {
  auto hex = [](const std::string& s, uint16_t* v) {
    if (s.empty() || s.size() > 4) return false;
    unsigned x = 0;
    for (char ch : s) {
      int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
      if (d < 0) return false;
      x = x * 16 + static_cast<unsigned>(d);
    }
    *v = static_cast<uint16_t>(x);
    return true;
  };
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return hex(text.substr(0, colon), &out->first) && hex(text.substr(colon + 1), &out->second);
}

}  // namespace platform::usbscan
