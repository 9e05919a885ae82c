// The broker's client side: the device folder and its sockets, who may connect, the
// requests each client sends and the completions it is sent, and what it may hold.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/device_frames.h"
#include "platform/usbscan/broker_impl.h"

namespace platform::usbscan {

using namespace platform::frames;

bool Broker::Impl::PrepareFolder(std::string* error) {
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

int Broker::Impl::Listen(const std::string& path) {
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
bool Broker::Impl::PeerAllowed(int fd, std::string* who) {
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
Client* Broker::Impl::Owner(uint64_t serial) const {
  auto it = clients.find(serial);
  return it == clients.end() ? nullptr : it->second;
}

void Broker::Impl::Complete(Client* c, uint32_t id, DWORD status, uint32_t count, const uint8_t* data, size_t n) {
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

void Broker::Impl::Flush(Client* c) {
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
void Broker::Impl::Handle(Device* d, Client* c, const Request& r) {
  if (d->gone) {
    Complete(c, r.id, ERROR_DEVICE_NOT_CONNECTED, 0, nullptr, 0);
    return;
  }
  // A request is known by its client and its id: an id still in flight is a broken client.
  const bool lasting = r.kind == kBulkOut || r.kind == kBulkIn || r.kind == kEventWait;
  if (lasting && c->pending.count(r.id) != 0) {
    Log(d->name + ": dropped a client that reused the id of a request in flight");
    Drop(c);
    return;
  }
  switch (r.kind) {
    case kBulkOut:
    case kBulkIn:
      StartBulk(d, c, r);
      return;
    case kEventWait:
      if (r.max == 0) {
        Complete(c, r.id, ERROR_INSUFFICIENT_BUFFER, 0, nullptr, 0);
        return;
      }
      c->pending[r.id] = nullptr;
      d->waiters.push_back({c->serial, r.id, r.max});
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

void Broker::Impl::Drop(Client* c) {
  if (c->dead) return;
  c->dead = true;
  close(c->fd);
  c->fd = -1;
  Device* d = c->device;
  clients.erase(c->serial);  // nothing reaches it from now on
  std::map<uint32_t, Transfer*> pending;
  pending.swap(c->pending);
  for (auto& [id, x] : pending) {
    if (x == nullptr) continue;  // an event wait, taken off below
    x->owner = 0;
    x->aborted = true;
  }
  // Those in flight end from their callbacks; those not yet sent end now.
  for (auto& [id, x] : pending) {
    if (x == nullptr) continue;
    if (x->inFlight) {
      x->usb->Cancel();
    } else {
      BulkPipe* p = x->kind == kBulkOut ? &d->bulkOut : &d->bulkIn;
      p->waiting.erase(std::find(p->waiting.begin(), p->waiting.end(), x));
      EndBulk(x, ERROR_OPERATION_ABORTED);
    }
  }
  auto mine = [c](const Waiter& w) { return w.owner == c->serial; };
  d->waiters.erase(std::remove_if(d->waiters.begin(), d->waiters.end(), mine), d->waiters.end());
  d->aborted.erase(std::remove_if(d->aborted.begin(), d->aborted.end(), mine), d->aborted.end());
  if (d->waiters.empty() && d->interrupt != nullptr) {
    d->interrupt->aborted = true;
    d->interrupt->usb->Cancel();
  }
}

void Broker::Impl::Accept(Device* d) {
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
    c->serial = nextSerial++;
    clients[c->serial] = c.get();
    c->fd = fd;
    c->device = d;
    d->clients.push_back(std::move(c));
  }
}

// A client holding more than its share waits: its requests stay unread until its
// transfers come back and its replies are taken. What it has sent is parsed as it comes,
// so its parser never holds more than one request and the last bytes read.
bool Broker::Impl::Full(const Client* c) const { return c->Holding() > opt.clientBytes; }

// Handles the requests already parsed, in order, while the client has room.
void Broker::Impl::Serve(Device* d, Client* c) {
  Request r;
  RequestParser::Result res = RequestParser::Result::kNeedMore;
  while (!c->Off() && !Full(c) && (res = c->parser.Next(&r)) == RequestParser::Result::kRequest) Handle(d, c, r);
  if (!c->Off() && res == RequestParser::Result::kMalformed) {
    Log(d->name + ": dropped a client that sent a malformed request");
    Drop(c);
  }
}

void Broker::Impl::Read(Device* d, Client* c) {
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

}  // namespace platform::usbscan
