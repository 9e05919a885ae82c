#include "platform/usbscan/broker.h"

#include <libusb.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "platform/device_frames.h"
#include "platform/error.h"
#include "platform/time.h"
#include "platform/usbscan/endpoints.h"
#include "platform/usbscan/request_parser.h"

namespace platform::usbscan {

using namespace platform::frames;

namespace {

constexpr size_t kMaxDevices = 1000;  // usbscan0 ... usbscan999
constexpr size_t kHeldPackets = 16;   // interrupt packets kept for a waiter to come

struct Device;
struct Client;

// One libusb transfer in flight; freed only from its callback, once the kernel gave it back.
struct Transfer {
  Broker::Impl* broker = nullptr;
  Device* device = nullptr;
  Client* client = nullptr;  // null once the client went, or for the shared interrupt wait
  uint32_t id = 0;
  uint32_t kind = 0;
  libusb_transfer* usb = nullptr;
  std::unique_ptr<uint8_t[]> buffer;
  size_t size = 0;
  bool aborted = false;  // cancelled for the host's sake, not because the device went
};

struct Waiter {
  Client* client;
  uint32_t id;
  uint32_t max;
};

struct Client {
  int fd = -1;
  Device* device = nullptr;
  RequestParser parser;
  std::vector<uint8_t> out;
  size_t outPos = 0;
  bool dead = false;
  // A send failed: put out at the next sweep, never while a list it is on is being walked.
  bool broken = false;
  std::map<uint32_t, Transfer*> pending;
  size_t held = 0;  // buffer bytes of its transfers in flight

  bool Off() const { return dead || broken; }
  size_t Holding() const { return held + (out.size() - outPos); }
};

struct Device {
  unsigned index = 0;
  std::string name, path, where;
  libusb_device* usb = nullptr;
  libusb_device_handle* handle = nullptr;
  Endpoints ep;
  bool detached = false;  // a kernel driver was bound and is given back at the end
  uint8_t descriptor[8] = {};
  int listenFd = -1;
  std::vector<std::unique_ptr<Client>> clients;
  std::set<Transfer*> transfers;
  std::deque<Waiter> waiters;
  std::deque<Waiter> aborted;  // event waits cancelled while the interrupt transfer goes back
  std::deque<std::vector<uint8_t>> held;
  Transfer* interrupt = nullptr;
  bool gone = false;
};

DWORD StatusOf(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_CANCELLED:
      return ERROR_OPERATION_ABORTED;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return ERROR_SEM_TIMEOUT;
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::string Where(libusb_device* d) {
  uint8_t ports[8];
  const int n = libusb_get_port_numbers(d, ports, sizeof ports);
  std::string s = "bus " + std::to_string(libusb_get_bus_number(d)) + " port ";
  for (int i = 0; i < n; ++i) s += (i ? "." : "") + std::to_string(ports[i]);
  if (n <= 0) s += "0";
  return s;
}

std::vector<int> OrderKey(libusb_device* d) {
  uint8_t ports[8];
  const int n = libusb_get_port_numbers(d, ports, sizeof ports);
  std::vector<int> key{libusb_get_bus_number(d)};
  for (int i = 0; i < n; ++i) key.push_back(ports[i]);
  return key;
}

std::string Hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

}  // namespace

struct Broker::Impl {
  BrokerOptions opt;
  libusb_context* ctx = nullptr;
  libusb_hotplug_callback_handle hotplug = 0;
  bool hasHotplug = false;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<libusb_device*> arrived;  // referenced, adopted after the event pass
  std::vector<libusb_device*> left;
  bool haveScannerGroup = false;
  gid_t scannerGroup = 0;

  void Log(const std::string& s) {
    if (opt.log) opt.log(s);
  }

  // -- the folder and its sockets --------------------------------------------------------

  bool PrepareFolder(std::string* error) {
    const mode_t mode = opt.systemFolder ? 0755 : 0700;
    if (mkdir(opt.dir.c_str(), mode) != 0 && errno != EEXIST) {
      *error = "device folder " + opt.dir + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (lstat(opt.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = "device folder " + opt.dir + ": not a directory";
      return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
      *error = "device folder " + opt.dir + ": owned by another user or writable by others";
      return false;
    }
    if (opt.systemFolder) chmod(opt.dir.c_str(), 0755);
    return true;
  }

  int Listen(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return -1;
      int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (probe >= 0) close(probe);
      if (live) return -1;  // someone else serves this name
      unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Made ready under a temporary name, then renamed into place with its final rights.
    const std::string temp = opt.dir + "/.usbscan." + std::to_string(getpid());
    sockaddr_un taddr{};
    taddr.sun_family = AF_UNIX;
    if (temp.size() >= sizeof(taddr.sun_path)) {
      close(fd);
      return -1;
    }
    std::memcpy(taddr.sun_path, temp.c_str(), temp.size() + 1);
    unlink(temp.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&taddr), sizeof taddr) != 0 || listen(fd, 16) != 0) {
      close(fd);
      unlink(temp.c_str());
      return -1;
    }
    if (opt.systemFolder && haveScannerGroup) {
      if (chown(temp.c_str(), 0, scannerGroup) != 0 || chmod(temp.c_str(), 0660) != 0) {
        close(fd);
        unlink(temp.c_str());
        return -1;
      }
    } else {
      chmod(temp.c_str(), 0600);
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
      close(fd);
      unlink(temp.c_str());
      return -1;
    }
    return fd;
  }

  // Root and members of the scanner group; on a user's own folder, anyone who got in.
  bool PeerAllowed(int fd, std::string* who) {
    if (!opt.systemFolder) return true;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *who = "uid " + std::to_string(cred.uid);
    if (cred.uid == 0) return true;
    if (!haveScannerGroup) return false;
    if (cred.gid == scannerGroup) return true;
    std::vector<gid_t> groups(64);
    for (;;) {
      socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
        groups.resize(glen / sizeof(gid_t));
        break;
      }
      if (errno != ERANGE || groups.size() > 65536) return false;
      groups.resize(glen / sizeof(gid_t) + 1);
    }
    return std::find(groups.begin(), groups.end(), scannerGroup) != groups.end();
  }

  // -- sending ---------------------------------------------------------------------------

  void Complete(Client* c, uint32_t id, DWORD status, uint32_t count, const uint8_t* data, size_t n) {
    if (c == nullptr || c->Off()) return;
    const size_t at = c->out.size();
    c->out.resize(at + kHeader + 8 + n);
    uint8_t* f = c->out.data() + at;
    Put32(f, kComplete);
    Put32(f + 4, id);
    Put32(f + 8, static_cast<uint32_t>(8 + n));
    Put32(f + 12, status);
    Put32(f + 16, count);
    if (n > 0) std::memcpy(f + 20, data, n);
    Flush(c);
  }

  void Flush(Client* c) {
    while (!c->Off() && c->outPos < c->out.size()) {
      const ssize_t n = send(c->fd, c->out.data() + c->outPos, c->out.size() - c->outPos,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c->outPos += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c->broken = true;
        return;
      }
    }
    c->out.clear();
    c->outPos = 0;
  }

  // -- transfers -------------------------------------------------------------------------

  static void LIBUSB_CALL OnDone(libusb_transfer* t) {
    auto* x = static_cast<Transfer*>(t->user_data);
    x->broker->Done(x);
  }

  Transfer* NewTransfer(Device* d, Client* c, uint32_t id, uint32_t kind, size_t size) {
    auto* x = new Transfer;
    x->broker = this;
    x->device = d;
    x->client = c;
    x->id = id;
    x->kind = kind;
    x->usb = libusb_alloc_transfer(0);
    if (x->usb == nullptr) {
      delete x;
      return nullptr;
    }
    x->size = size;
    try {
      x->buffer.reset(new uint8_t[size > 0 ? size : 1]);
    } catch (const std::bad_alloc&) {
      libusb_free_transfer(x->usb);
      delete x;
      return nullptr;
    }
    return x;
  }

  void Free(Transfer* x) {
    libusb_free_transfer(x->usb);
    delete x;
  }

  // Submits x; false (x freed) when the device refused it, with the code in *status.
  bool Submit(Transfer* x, DWORD* status) {
    const int r = libusb_submit_transfer(x->usb);
    if (r != 0) {
      *status = r == LIBUSB_ERROR_NO_DEVICE ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
      if (r == LIBUSB_ERROR_NO_DEVICE) x->device->gone = true;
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

  void Done(Transfer* x) {
    Device* d = x->device;
    d->transfers.erase(x);
    if (x->client) {
      x->client->pending.erase(x->id);
      x->client->held -= x->size;
    }
    const libusb_transfer_status st = x->usb->status;
    DWORD status = StatusOf(st);
    if (st == LIBUSB_TRANSFER_NO_DEVICE) d->gone = true;
    if (d->gone && !x->aborted) status = ERROR_DEVICE_NOT_CONNECTED;
    const uint32_t actual = static_cast<uint32_t>(std::max(0, x->usb->actual_length));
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

  void OnInterrupt(Device* d, DWORD status, const uint8_t* data, uint32_t n) {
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

  void Deliver(Device* d, const uint8_t* data, uint32_t n) {
    const Waiter w = d->waiters.front();
    d->waiters.pop_front();
    if (n > w.max)
      Complete(w.client, w.id, ERROR_INSUFFICIENT_BUFFER, 0, nullptr, 0);
    else
      Complete(w.client, w.id, 0, n, data, n);
  }

  // One interrupt transfer stands while anyone waits.
  void ArmInterrupt(Device* d) {
    while (!d->waiters.empty() && !d->held.empty()) {
      const std::vector<uint8_t> p = std::move(d->held.front());
      d->held.pop_front();
      Deliver(d, p.data(), static_cast<uint32_t>(p.size()));
    }
    if (d->waiters.empty() || d->interrupt != nullptr || d->gone) return;
    Transfer* x = NewTransfer(d, nullptr, 0, kEventWait, d->ep.interruptSize);
    DWORD status = ERROR_NOT_ENOUGH_MEMORY;
    if (x != nullptr) {
      libusb_fill_interrupt_transfer(x->usb, d->handle, d->ep.interruptIn, x->buffer.get(),
                                     d->ep.interruptSize, OnDone, x, 0);
      if (Submit(x, &status)) {
        d->interrupt = x;
        return;
      }
    }
    for (const Waiter& w : d->waiters) Complete(w.client, w.id, status, 0, nullptr, 0);
    d->waiters.clear();
  }

  void Cancel(Device* d, Client* c, uint32_t id) {
    auto it = c->pending.find(id);
    if (it != c->pending.end()) {
      it->second->aborted = true;
      libusb_cancel_transfer(it->second->usb);  // completes with 995 from its callback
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
      libusb_cancel_transfer(d->interrupt->usb);
    } else {
      Complete(c, id, ERROR_OPERATION_ABORTED, 0, nullptr, 0);
    }
  }

  void Handle(Device* d, Client* c, const Request& r) {
    if (d->gone) {
      Complete(c, r.id, ERROR_DEVICE_NOT_CONNECTED, 0, nullptr, 0);
      return;
    }
    switch (r.kind) {
      case kBulkOut:
      case kBulkIn: {
        const bool out = r.kind == kBulkOut;
        const size_t size = out ? r.data.size() : std::min<uint32_t>(r.max, kMaxPayload);
        if (!out && size == 0) {
          Complete(c, r.id, 0, 0, nullptr, 0);
          return;
        }
        Transfer* x = NewTransfer(d, c, r.id, r.kind, size);
        DWORD status = ERROR_NOT_ENOUGH_MEMORY;
        if (x != nullptr) {
          if (out && size > 0) std::memcpy(x->buffer.get(), r.data.data(), size);
          libusb_fill_bulk_transfer(x->usb, d->handle, out ? d->ep.bulkOut : d->ep.bulkIn, x->buffer.get(),
                                    static_cast<int>(size), OnDone, x, 0);
          if (Submit(x, &status)) return;
        }
        Complete(c, r.id, status, 0, nullptr, 0);
        return;
      }
      case kEventWait:
        if (r.max == 0) {
          Complete(c, r.id, ERROR_INSUFFICIENT_BUFFER, 0, nullptr, 0);
          return;
        }
        d->waiters.push_back({c, r.id, r.max});
        ArmInterrupt(d);
        return;
      case kDescriptor:
        Complete(c, r.id, 0, 8, d->descriptor, 8);
        return;
      case kChannel: {
        uint8_t ch[12];
        Put32(ch, d->ep.interruptSize);
        Put32(ch + 4, d->ep.bulkInSize);
        Put32(ch + 8, d->ep.bulkOutSize);
        Complete(c, r.id, 0, 12, ch, 12);
        return;
      }
      case kCancel:
        Cancel(d, c, r.id);
        return;
      default:
        return;
    }
  }

  // -- clients ---------------------------------------------------------------------------

  void Drop(Client* c) {
    if (c->dead) return;
    c->dead = true;
    close(c->fd);
    c->fd = -1;
    Device* d = c->device;
    for (auto& [id, x] : c->pending) {
      x->client = nullptr;
      x->aborted = true;
      libusb_cancel_transfer(x->usb);
    }
    c->pending.clear();
    auto mine = [c](const Waiter& w) { return w.client == c; };
    d->waiters.erase(std::remove_if(d->waiters.begin(), d->waiters.end(), mine), d->waiters.end());
    d->aborted.erase(std::remove_if(d->aborted.begin(), d->aborted.end(), mine), d->aborted.end());
    if (d->waiters.empty() && d->interrupt != nullptr) {
      d->interrupt->aborted = true;
      libusb_cancel_transfer(d->interrupt->usb);
    }
  }

  void Accept(Device* d) {
    for (;;) {
      const int fd = accept4(d->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      std::string who;
      if (!PeerAllowed(fd, &who)) {
        Log(d->name + ": refused a client (" + who + "): only root and the scanner group may use a system device");
        close(fd);
        continue;
      }
      int sndbuf = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      auto c = std::make_unique<Client>();
      c->fd = fd;
      c->device = d;
      d->clients.push_back(std::move(c));
    }
  }

  // A client holding more than its share waits: its requests stay unread until its
  // transfers come back and its replies are taken. What it has sent is parsed as it comes,
  // so its parser never holds more than one request and the last bytes read.
  bool Full(const Client* c) const { return c->Holding() > opt.clientBytes; }

  // Handles the requests already parsed, in order, while the client has room.
  void Serve(Device* d, Client* c) {
    Request r;
    RequestParser::Result res = RequestParser::Result::kNeedMore;
    while (!c->Off() && !Full(c) && (res = c->parser.Next(&r)) == RequestParser::Result::kRequest) Handle(d, c, r);
    if (!c->Off() && res == RequestParser::Result::kMalformed) {
      Log(d->name + ": dropped a client that sent a malformed request");
      Drop(c);
    }
  }

  void Read(Device* d, Client* c) {
    uint8_t buf[65536];
    for (;;) {
      Serve(d, c);
      if (c->Off() || Full(c)) return;
      const ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c->parser.Feed(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      Drop(c);  // end of stream or error
      return;
    }
  }

  // -- devices ---------------------------------------------------------------------------

  bool Wanted(const libusb_device_descriptor& dd) {
    for (const auto& [v, p] : opt.ids)
      if (dd.idVendor == v && dd.idProduct == p) return true;
    return false;
  }

  bool Served(libusb_device* u) {
    for (const auto& d : devices)
      if (d->usb == u || (!d->gone && OrderKey(d->usb) == OrderKey(u))) return true;
    return false;
  }

  void Refuse(libusb_device* u, const libusb_device_descriptor& dd, const std::string& why) {
    Log("refused the device " + Hex4(dd.idVendor) + ":" + Hex4(dd.idProduct) + " on " + Where(u) + ": " + why);
  }

  // Asks the device for its string languages and its configuration descriptor: empty when
  // it answered them all within the one wait (a device without strings answers the first
  // with a stall), else what is wrong. The broker serves no one meanwhile, so a device
  // answering each request late holds it up no longer than one that never answers.
  std::string Probe(libusb_device_handle* h, uint8_t configValue, uint16_t* language) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(ScaledNanoseconds(opt.probeTimeoutMs));
    auto get = [&](uint16_t value, uint8_t* buf, uint16_t n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return static_cast<int>(LIBUSB_ERROR_TIMEOUT);
      return libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, value, 0, buf, n,
                                     static_cast<unsigned>(left));
    };
    auto failed = [](const char* what, int r) {
      if (r == LIBUSB_ERROR_TIMEOUT) return std::string("it does not answer");
      return std::string(what) + " failed (" + libusb_error_name(r) + ")";
    };
    uint8_t lang[255] = {};
    int r = get(LIBUSB_DT_STRING << 8, lang, sizeof lang);
    if (r < 0 && r != LIBUSB_ERROR_PIPE) return failed("its string languages request", r);
    *language = r >= 4 && lang[1] == LIBUSB_DT_STRING ? static_cast<uint16_t>(lang[2] | (lang[3] << 8)) : 0;
    // Configurations are asked for by index; the index of the active one is its value - 1.
    const uint16_t index = configValue > 0 ? static_cast<uint16_t>(configValue - 1) : 0;
    uint8_t head[9] = {};
    r = get(static_cast<uint16_t>(LIBUSB_DT_CONFIG << 8 | index), head, sizeof head);
    if (r < 0) return failed("its configuration descriptor request", r);
    const unsigned total = r >= 4 ? static_cast<unsigned>(head[2] | (head[3] << 8)) : 0;
    if (r < 9 || total < 9) return "its configuration descriptor is cut short (" + std::to_string(r) + " bytes)";
    std::vector<uint8_t> all(total);
    r = get(static_cast<uint16_t>(LIBUSB_DT_CONFIG << 8 | index), all.data(), static_cast<uint16_t>(total));
    if (r < 0) return failed("its configuration descriptor request", r);
    if (static_cast<unsigned>(r) < total)
      return "its configuration descriptor is cut short (" + std::to_string(r) + " of " + std::to_string(total) +
             " bytes)";
    return {};
  }

  void Adopt(libusb_device* u) {
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(u, &dd) != 0 || !Wanted(dd) || Served(u)) return;
    libusb_config_descriptor* config = nullptr;
    int r = libusb_get_active_config_descriptor(u, &config);
    if (r != 0) r = libusb_get_config_descriptor(u, 0, &config);
    if (r != 0 || config == nullptr) {
      Refuse(u, dd, std::string("its configuration descriptor cannot be read (") + libusb_error_name(r) + ")");
      return;
    }
    libusb_device_handle* h = nullptr;
    r = libusb_open(u, &h);
    if (r != 0) {
      libusb_free_config_descriptor(config);
      Refuse(u, dd, std::string("it cannot be opened (") + libusb_error_name(r) + ")");
      return;
    }
    // The device itself must answer, in time and in full, before anything is claimed.
    uint16_t language = 0;
    std::string why = Probe(h, config->bConfigurationValue, &language);
    std::optional<Endpoints> ep;
    if (why.empty()) ep = FindEndpoints(config, &why);
    libusb_free_config_descriptor(config);
    if (!ep) {
      Refuse(u, dd, why);
      libusb_close(h);
      return;
    }
    bool detached = false;
    if (libusb_kernel_driver_active(h, ep->interfaceNumber) == 1) {
      if (libusb_detach_kernel_driver(h, ep->interfaceNumber) != 0) {
        Refuse(u, dd, "its kernel driver will not let go of it");
        libusb_close(h);
        return;
      }
      detached = true;
    }
    auto giveBack = [&] {
      if (detached) libusb_attach_kernel_driver(h, ep->interfaceNumber);
      libusb_close(h);
    };
    r = libusb_claim_interface(h, ep->interfaceNumber);
    if (r != 0) {
      Refuse(u, dd, std::string("its interface cannot be claimed (") + libusb_error_name(r) + ")");
      giveBack();
      return;
    }
    if (ep->altSetting != 0) libusb_set_interface_alt_setting(h, ep->interfaceNumber, ep->altSetting);
    unsigned index = 0;
    for (; index < kMaxDevices; ++index) {
      bool taken = false;
      for (const auto& d : devices) taken |= d->index == index && !d->gone;
      if (!taken) break;
    }
    auto d = std::make_unique<Device>();
    d->index = index;
    d->name = "usbscan" + std::to_string(index);
    d->path = opt.dir + "/" + d->name;
    d->where = Where(u);
    d->usb = libusb_ref_device(u);
    d->handle = h;
    d->ep = *ep;
    d->detached = detached;
    const uint16_t words[4] = {dd.idVendor, dd.idProduct, dd.bcdDevice, language};
    for (int i = 0; i < 4; ++i) {
      d->descriptor[2 * i] = static_cast<uint8_t>(words[i]);
      d->descriptor[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    d->listenFd = index < kMaxDevices ? Listen(d->path) : -1;
    if (d->listenFd < 0) {
      Refuse(u, dd, "no socket can be served for it at " + d->path);
      libusb_release_interface(h, ep->interfaceNumber);
      giveBack();
      libusb_unref_device(d->usb);
      return;
    }
    Log(d->name + ": " + Hex4(dd.idVendor) + ":" + Hex4(dd.idProduct) + " on " + d->where + " at " + d->path);
    devices.push_back(std::move(d));
  }

  // Stops serving d: the socket goes at once, requests in flight are cancelled and their
  // clients hear of the vanished device once the kernel gave every transfer back.
  void Retire(Device* d, bool unplugged) {
    if (d->listenFd >= 0) {
      close(d->listenFd);
      d->listenFd = -1;
      unlink(d->path.c_str());
      Log(d->name + ": " + (unplugged ? "gone" : "given back"));
    }
    d->gone = true;
    for (Transfer* x : d->transfers) libusb_cancel_transfer(x->usb);
  }

  // Frees a retired device whose transfers are all back.
  bool Finish(Device* d) {
    if (!d->gone || !d->transfers.empty()) return false;
    for (auto& c : d->clients) {
      if (c->dead) continue;
      for (const Waiter& w : d->waiters)
        if (w.client == c.get()) Complete(c.get(), w.id, ERROR_DEVICE_NOT_CONNECTED, 0, nullptr, 0);
      Drop(c.get());
    }
    d->waiters.clear();
    libusb_release_interface(d->handle, d->ep.interfaceNumber);
    if (d->detached) libusb_attach_kernel_driver(d->handle, d->ep.interfaceNumber);
    libusb_close(d->handle);
    libusb_unref_device(d->usb);
    return true;
  }

  static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* u, libusb_hotplug_event e, void* self) {
    auto* impl = static_cast<Impl*>(self);
    (e == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? impl->arrived : impl->left).push_back(libusb_ref_device(u));
    return 0;
  }

  void TakeHotplug() {
    for (libusb_device* u : left) {
      for (auto& d : devices)
        if (d->usb == u && !d->gone) Retire(d.get(), true);
      libusb_unref_device(u);
    }
    left.clear();
    std::vector<libusb_device*> now;
    now.swap(arrived);
    std::sort(now.begin(), now.end(), [](libusb_device* a, libusb_device* b) { return OrderKey(a) < OrderKey(b); });
    for (libusb_device* u : now) {
      Adopt(u);
      libusb_unref_device(u);
    }
  }

  void Sweep() {
    for (auto& d : devices) {
      for (auto& c : d->clients) {
        if (c->broken) Drop(c.get());
        if (!c->Off() && c->parser.Buffered() > 0) Serve(d.get(), c.get());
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

  void Events(int timeoutMs) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }
};

Broker::Broker(BrokerOptions options) : impl_(std::make_unique<Impl>()) { impl_->opt = std::move(options); }

Broker::~Broker() {
  if (impl_->ctx != nullptr) {
    if (impl_->hasHotplug) libusb_hotplug_deregister_callback(impl_->ctx, impl_->hotplug);
    for (libusb_device* u : impl_->arrived) libusb_unref_device(u);
    for (libusb_device* u : impl_->left) libusb_unref_device(u);
    libusb_exit(impl_->ctx);
  }
}

bool Broker::Start(std::string* error) {
  Impl& m = *impl_;
  if (const group* g = getgrnam("scanner")) {
    m.haveScannerGroup = true;
    m.scannerGroup = g->gr_gid;
  }
  if (!m.PrepareFolder(error)) return false;
  const int r = libusb_init(&m.ctx);
  if (r != 0) {
    m.ctx = nullptr;
    *error = std::string("the USB library cannot start: ") + libusb_error_name(r);
    return false;
  }
  return true;
}

void Broker::Run(int stopFd) {
  Impl& m = *impl_;
  // What is attached now, in bus and port order; later arrivals through hot-plug.
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(m.ctx, &list);
  for (ssize_t i = 0; i < n; ++i) m.arrived.push_back(libusb_ref_device(list[i]));
  if (list != nullptr) libusb_free_device_list(list, 1);
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    m.hasHotplug = libusb_hotplug_register_callback(
                       m.ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                       LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                       LIBUSB_HOTPLUG_MATCH_ANY, Impl::OnHotplug, &m, &m.hotplug) == 0;
  }
  m.TakeHotplug();

  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({stopFd, POLLIN, 0});
    const size_t usbFirst = fds.size();
    if (const libusb_pollfd** pl = libusb_get_pollfds(m.ctx)) {
      for (const libusb_pollfd** p = pl; *p != nullptr; ++p) fds.push_back({(*p)->fd, (*p)->events, 0});
      libusb_free_pollfds(pl);
    }
    const size_t usbEnd = fds.size();
    struct Slot {
      Device* d;
      Client* c;  // null: the listening socket
    };
    std::vector<Slot> slots;
    for (auto& d : m.devices) {
      if (d->listenFd >= 0) {
        fds.push_back({d->listenFd, POLLIN, 0});
        slots.push_back({d.get(), nullptr});
      }
      for (auto& c : d->clients) {
        if (c->dead) continue;
        const short in = m.Full(c.get()) ? 0 : POLLIN;  // a full client's hang-up still shows
        fds.push_back({c->fd, static_cast<short>(in | (c->out.empty() ? 0 : POLLOUT)), 0});
        slots.push_back({d.get(), c.get()});
      }
    }
    int timeout = -1;
    timeval tv{};
    if (libusb_get_next_timeout(m.ctx, &tv) == 1)
      timeout = static_cast<int>(std::min<long>(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1, 60000));
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    bool usbReady = timeout >= 0;
    for (size_t i = usbFirst; i < usbEnd; ++i) usbReady |= fds[i].revents != 0;
    if (usbReady) m.Events(0);
    m.TakeHotplug();
    for (size_t i = usbEnd; i < fds.size(); ++i) {
      const Slot& s = slots[i - usbEnd];
      if (fds[i].revents == 0) continue;
      if (s.c == nullptr) {
        if (s.d->listenFd >= 0) m.Accept(s.d);
        continue;
      }
      if (s.c->Off()) continue;
      if (fds[i].revents & POLLOUT) m.Flush(s.c);
      if (s.c->Off()) continue;
      if (m.Full(s.c) && (fds[i].revents & (POLLHUP | POLLERR)))
        m.Drop(s.c);  // gone while it waited
      else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
        m.Read(s.d, s.c);
    }
    m.Sweep();
  }

  // Every device back: transfers cancelled and reaped, interfaces released, drivers returned.
  for (auto& d : m.devices) m.Retire(d.get(), false);
  for (int round = 0; round < 1000 && !m.devices.empty(); ++round) {
    m.Sweep();
    if (!m.devices.empty()) m.Events(10);
  }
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
