// The broker's client side: the device folder and its sockets, who may connect, the
// requests each client sends and the completions it is sent, and what it may hold.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
bool Broker::Impl::PeerAllowed(int fd, uid_t* uid, std::string* who) {
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  *uid = known ? cred.uid : static_cast<uid_t>(-1);
  *who = known ? "uid " + std::to_string(cred.uid) : "unknown";
  if (!opt.systemFolder) return true;
  if (!known) return false;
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

// -- the budget: bytes held for a client (null once it went), its device and in all -----

void Broker::Impl::Take(Client* c, Device* d, size_t n) {
  if (c != nullptr) c->charged += n;
  d->charged += n;
  charged += n;
}

void Broker::Impl::Give(Client* c, Device* d, size_t n) {
  if (c != nullptr) c->charged -= n;
  d->charged -= n;
  charged -= n;
}

// -- sending ---------------------------------------------------------------------------

void Broker::Impl::Complete(Client* c, uint32_t id, DWORD status, uint32_t count, const uint8_t* data, size_t n) {
  if (c == nullptr || c->Off()) return;
  Frame f;
  f.size = kReplyHead + n;
  f.bytes.reset(new uint8_t[f.size]);
  f.charge = f.size + kFrameCost;
  uint8_t* p = f.bytes.get();
  Put32(p, kComplete);
  Put32(p + 4, id);
  Put32(p + 8, static_cast<uint32_t>(8 + n));
  Put32(p + 12, status);
  Put32(p + 16, count);
  if (n > 0) std::memcpy(p + kReplyHead, data, n);
  Queue(c, std::move(f));
}

// Queues a whole frame, which holds its share of the budget until it is sent.
void Broker::Impl::Queue(Client* c, Frame f) {
  if (c->Off()) return;
  Take(c, c->device, f.charge);
  const bool idle = c->out.empty();
  c->out.push_back(std::move(f));
  if (idle) Flush(c);  // else the socket is full: the loop waits for it
}

void Broker::Impl::Flush(Client* c) {
  while (!c->Off() && !c->out.empty()) {
    iovec iov[64];
    size_t n = 0;
    for (auto it = c->out.begin(); it != c->out.end() && n < 64; ++it, ++n) {
      const size_t skip = n == 0 ? c->outPos : 0;
      iov[n] = {it->bytes.get() + skip, it->size - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t sent = sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (sent <= 0) {
      c->broken = true;
      return;
    }
    while (sent > 0) {
      Frame& f = c->out.front();
      const size_t left = f.size - c->outPos;
      if (static_cast<size_t>(sent) < left) {
        c->outPos += static_cast<size_t>(sent);
        break;
      }
      sent -= static_cast<ssize_t>(left);
      Give(c, c->device, f.charge);
      c->out.pop_front();
      c->outPos = 0;
    }
  }
}

// Handles a whole request, which holds `charge` bytes of the budget: a transfer keeps them,
// anything else gives them back.
void Broker::Impl::Handle(Device* d, Client* c, Request& r, size_t charge) {
  const bool bulk = r.kind == kBulkOut || r.kind == kBulkIn;
  if (!bulk || d->gone) Give(c, d, charge);
  if (d->gone) {
    // A cancel has no answer of its own: the request it names ends as the device went.
    if (r.kind != kCancel) Complete(c, r.id, ERROR_DEVICE_NOT_CONNECTED, 0, nullptr, 0);
    return;
  }
  // A request is known by its client and its id: an id still in flight is a broken client.
  const bool lasting = bulk || r.kind == kEventWait;
  if (lasting && c->pending.count(r.id) != 0) {
    if (bulk) Give(c, d, charge);
    Log(d->name + ": dropped a client that reused the id of a request in flight");
    Drop(c);
    return;
  }
  switch (r.kind) {
    case kBulkOut:
    case kBulkIn:
      StartBulk(d, c, r, charge);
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
  // What it sent and was not read yet goes first, so that it sees the end of the stream
  // rather than a reset (within reason).
  uint8_t rest[4096];
  for (int i = 0; i < 16 && recv(c->fd, rest, sizeof rest, MSG_DONTWAIT) > 0; ++i) {
  }
  close(c->fd);
  c->fd = -1;
  if (--perUser[c->uid] == 0) perUser.erase(c->uid);
  listenPaused = false;  // a descriptor is free again
  if (spareFd < 0) spareFd = eventfd(0, EFD_CLOEXEC);
  Device* d = c->device;
  clients.erase(c->serial);  // nothing reaches it from now on
  for (const Frame& f : c->out) Give(c, d, f.charge);
  c->out.clear();
  Give(c, d, c->reserved);
  c->reserved = 0;
  std::map<uint32_t, Transfer*> pending;
  pending.swap(c->pending);
  for (auto& [id, x] : pending) {
    if (x == nullptr) continue;  // an event wait, taken off below
    x->owner = 0;
    x->aborted = true;
  }
  // Those in flight end from their callbacks; those not yet sent end now.
  for (auto& [id, x] : pending)
    if (x != nullptr) AbortBulk(d, x);
  auto mine = [c](const Waiter& w) { return w.owner == c->serial; };
  d->waiters.erase(std::remove_if(d->waiters.begin(), d->waiters.end(), mine), d->waiters.end());
  d->aborted.erase(std::remove_if(d->aborted.begin(), d->aborted.end(), mine), d->aborted.end());
  if (d->waiters.empty() && d->interrupt != nullptr) {
    d->interrupt->aborted = true;
    d->interrupt->usb->Cancel();
  }
}

void Broker::Impl::RefuseClient(const std::string& line) {
  if (line == lastRefusal) return;  // the same again: said already
  lastRefusal = line;
  Log(line);
}

void Broker::Impl::Accept(Device* d) {
  for (;;) {
    const int fd = accept4(d->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EMFILE && errno != ENFILE) return;  // none waiting, or it went meanwhile
      // No descriptor left: a client waiting is put out with the one kept for that, so that
      // it hears at once and the listening socket does not stay ready.
      const int why = errno;
      int late = -1;
      if (spareFd >= 0) {
        close(spareFd);
        late = accept4(d->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        const bool none = late < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (late >= 0) close(late);
        spareFd = eventfd(0, EFD_CLOEXEC);
        if (late >= 0)
          RefuseClient(d->name + ": refused a client: no descriptor left (" + std::strerror(why) + ")");
        if (spareFd >= 0 && (late >= 0 || none)) {
          if (none) return;
          continue;
        }
      }
      listenPaused = true;  // until a connection ends, or for a while
      return;
    }
    uid_t uid = 0;
    std::string who;
    if (!PeerAllowed(fd, &uid, &who)) {
      Log(d->name + ": refused a client (" + who + "): only root and the scanner group may use a system device");
      close(fd);
      continue;
    }
    std::string full;
    if (perUser[uid] >= opt.userConnections)
      full = "this user has " + std::to_string(opt.userConnections) + " connections";
    else if (d->clients.size() >= opt.deviceConnections)
      full = "the device has " + std::to_string(opt.deviceConnections) + " connections";
    else if (clients.size() >= opt.connections)
      full = "the broker has " + std::to_string(opt.connections) + " connections";
    if (!full.empty()) {
      if (perUser[uid] == 0) perUser.erase(uid);
      RefuseClient(d->name + ": refused a client (" + who + "): " + full + " already");
      close(fd);
      continue;
    }
    lastRefusal.clear();
    int sndbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto c = std::make_unique<Client>();
    c->serial = nextSerial++;
    clients[c->serial] = c.get();
    c->fd = fd;
    c->uid = uid;
    ++perUser[uid];
    c->device = d;
    d->clients.push_back(std::move(c));
  }
}

// Whether the request in progress may go on. Once its header (and what it asks for) is
// in, it is charged what it will hold, provided the client, its device and the broker each
// hold no more than their share; otherwise it waits, unread, until they do. A charged
// request is read and handled whatever comes meanwhile, so no two clients can wait for
// each other.
bool Broker::Impl::Admit(Device* d, Client* c) {
  c->stalled = false;
  if (c->reserved > 0) return true;
  const RequestParser::Progress p = c->parser.InProgress();
  if (!p.header) return true;
  size_t need = kFrameCost + kReplyHead;
  bool lasting = false;
  switch (p.kind) {
    case kBulkOut:
      if (p.length > kMaxPayload) return true;  // malformed: the parser says so
      need += kHeader + p.length;
      lasting = true;
      break;
    case kBulkIn:
      if (!p.hasMax) return true;  // four more bytes, or malformed
      need += std::min<uint32_t>(p.max, kMaxPayload);
      lasting = true;
      break;
    case kEventWait:
      lasting = true;
      break;
    case kCancel:
      return true;  // holds nothing
    default:
      break;
  }
  const bool room = c->charged <= opt.clientBytes && d->charged <= opt.deviceBytes && charged <= opt.totalBytes &&
                    (!lasting || c->pending.size() < kMaxPending);
  if (!room) {
    c->stalled = true;
    return false;
  }
  Take(c, d, need);
  c->reserved = need;
  return true;
}

// Handles the requests as they come whole, in order, while they may go on.
void Broker::Impl::Serve(Device* d, Client* c) {
  Request r;
  while (!c->Off() && Admit(d, c)) {
    const RequestParser::Result res = c->parser.Next(&r);
    if (res == RequestParser::Result::kNeedMore) return;
    if (res == RequestParser::Result::kMalformed) {
      Log(d->name + ": dropped a client that sent a malformed request");
      Drop(c);
      return;
    }
    const size_t charge = c->reserved;
    c->reserved = 0;
    Handle(d, c, r, charge);
  }
}

// Reads no further than the end of the request in progress, so that the parser holds at
// most that one, charged.
void Broker::Impl::Read(Device* d, Client* c) {
  uint8_t buf[65536];
  for (;;) {
    Serve(d, c);
    if (c->Off() || c->stalled) return;
    const size_t want = std::min(sizeof buf, c->parser.InProgress().missing);
    if (want == 0) return;
    const ssize_t n = recv(c->fd, buf, want, MSG_DONTWAIT);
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
