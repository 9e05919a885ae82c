/*
 * Runs the socket side of a simulated device on one thread. Start checks the name, binds the
 * socket and starts Run, which loops over three steps: take the device's due output, send it, then
 * poll for input and pass whole frames to the device. Other threads only set flags under mu_ and
 * write to a pipe that interrupts the poll, so connections are touched by the loop thread alone.
 * Stop joins that thread before it closes the descriptors the loop uses.
 */
#include "simulator/server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "simulator/device_dir.h"

namespace fenro::sim {

namespace {

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One accepted connection with its partial input and unsent output. The link is the device's
// handle for it and is what matches output frames to the connection.
struct Conn {
  int fd = -1;
  ScannerDevice::Link* link = nullptr;
  Bytes in;    // bytes received, not yet a whole frame
  Bytes out;   // bytes to send
  // Bytes of out before this position are already sent; a partial send moves it on instead of
  // shifting the buffer.
  size_t outPos = 0;
  bool dead = false;
};

// Parses whole frames out of c.in; false when the host sent something malformed.
bool TakeFrames(ScannerDevice& dev, Conn& c) {
  size_t pos = 0;
  while (c.in.size() - pos >= kFrameHeader) {
    FrameHeader h = DecodeFrameHeader(&c.in[pos]);
    // Checked before waiting for the payload, so an oversized announcement ends the connection at
    // once instead of letting the input buffer grow towards it.
    if (h.length > kMaxFramePayload) return false;
    // An incomplete frame stays in the buffer, header included, and is decoded again when more
    // bytes arrive.
    if (c.in.size() - pos - kFrameHeader < h.length) break;
    Bytes payload(c.in.begin() + static_cast<long>(pos + kFrameHeader),
                  c.in.begin() + static_cast<long>(pos + kFrameHeader + h.length));
    pos += kFrameHeader + h.length;
    if (!dev.OnFrame(c.link, h, payload)) return false;
  }
  // Consumed frames are removed in one go, after the loop.
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(pos));
  return true;
}

}  // namespace

Server::Server(ScannerDevice& device) : device_(device) {}

Server::~Server() { Stop(); }

bool Server::Start(const std::string& name, const std::string& dirIn, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    return false;
  };
  if (thread_.joinable()) return fail("already serving " + path_);
  if (!IsDeviceName(name)) return fail("not a device name: " + name);
  const std::string dir = dirIn.empty() ? DefaultDeviceDir() : dirIn;
  if (!PrepareDeviceDir(dir, error)) return false;
  const std::string path = dir + "/" + name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence >= and the size() + 1 copied below.
  if (path.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Someone listening there is a live device; any other socket file is a leftover.
  {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as something other than a socket and
    // is left alone.
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return fail("not a socket, left alone: " + path);
      int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool live =
          probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      if (probe >= 0) close(probe);
      if (live) return fail("device already served: " + path);
    }
  }
  // The socket is made ready under a temporary name and then renamed into place, so a
  // client that finds the name can connect at once.
  const std::string temp = dir + "/." + name + "." + std::to_string(getpid());
  sockaddr_un taddr{};
  taddr.sun_family = AF_UNIX;
  if (temp.size() >= sizeof(taddr.sun_path)) return fail("socket path too long: " + temp);
  std::memcpy(taddr.sun_path, temp.c_str(), temp.size() + 1);
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // bind fails if the file exists, so a leftover temporary name is removed first.
  unlink(temp.c_str());
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&taddr), sizeof(taddr)) != 0)
    return fail("bind " + temp + ": " + std::strerror(errno));
  // Listening must come before the rename, otherwise a client could find the final name and be
  // refused. The rename also replaces a stale socket file in one step.
  if (listen(listenFd_, 16) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(temp.c_str());
    return fail("listen " + path + ": " + why);
  }
  // The accept loop in Run ends when accept4 would block, which needs a non-blocking listener.
  SetNonBlocking(listenFd_);
  int p[2];
  // Both ends are non-blocking: Wake cannot stall its caller on a full pipe, and the draining loop
  // in Run ends once the pipe is empty.
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    unlink(path.c_str());
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  wakeRead_ = p[0];
  wakeWrite_ = p[1];
  path_ = path;
  stop_ = false;
  device_.SetWakeup([this] { Wake(); });
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Server::Wake() {
  if (wakeWrite_ >= 0) {
    const char b = 1;
    // The result can be ignored: if the pipe is full, unread bytes are already there to wake the
    // poll.
    [[maybe_unused]] ssize_t n = write(wakeWrite_, &b, 1);
  }
}

void Server::Stop() {
  // A joinable thread means the server is running, which makes a second call do nothing.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  device_.SetWakeup(nullptr);
  close(listenFd_);
  listenFd_ = -1;
  unlink(path_.c_str());
  close(wakeRead_);
  close(wakeWrite_);
  wakeRead_ = wakeWrite_ = -1;
}

void Server::DropConnections() {
  {
    std::lock_guard<std::mutex> g(mu_);
    drop_ = true;
  }
  Wake();
}

size_t Server::ConnectionCount() {
  std::lock_guard<std::mutex> g(mu_);
  return connections_;
}

void Server::Run() {
  std::map<int, Conn> conns;
  // Only marks the entry dead, because callers are iterating over the map; dead entries are erased
  // before the next poll.
  auto closeConn = [&](Conn& c) {
    device_.Detach(c.link);
    close(c.fd);
    c.dead = true;
  };
  for (;;) {
    bool drop = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) break;
      drop = drop_;
      drop_ = false;
    }
    if (drop)
      for (auto& [fd, c] : conns) closeConn(c);

    // Hand out what became ready, then flush.
    auto due = device_.Pump();
    for (auto& [link, frame] : device_.TakeOutput()) {
      for (auto& [fd, c] : conns)
        if (!c.dead && c.link == link) c.out.insert(c.out.end(), frame.begin(), frame.end());
    }
    for (auto& [fd, c] : conns) {
      while (!c.dead && c.outPos < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.outPos += static_cast<size_t>(n);
        } else {
          // A full socket buffer keeps the rest for later; the poll below then also waits for
          // POLLOUT.
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          closeConn(c);
        }
      }
      if (c.outPos == c.out.size()) {
        c.out.clear();
        c.outPos = 0;
      }
    }
    for (auto it = conns.begin(); it != conns.end();)
      it = it->second.dead ? conns.erase(it) : std::next(it);
    {
      std::lock_guard<std::mutex> g(mu_);
      connections_ = conns.size();
    }

    // Slots 0 and 1 are the wake pipe and the listener; connections start at slot 2.
    std::vector<pollfd> fds;
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& [fd, c] : conns)
      fds.push_back({fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    int timeout = -1;
    if (due) {
      // Rounded up so that the poll does not end just before the due time: 1.2 ms waits 2 ms. A
      // time already past gives 0, and waits are capped at one minute, after which the loop asks
      // the device again.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - ScannerDevice::Clock::now())
                    .count();
      timeout = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
    }
    // After an interrupted poll the revents are still the zeros set above, so the round passes
    // with nothing to handle.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (read(wakeRead_, buf, sizeof(buf)) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        // Image blocks are megabytes: a large send buffer moves one in a few calls.
        int sndbuf = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        Conn c;
        c.fd = fd;
        c.link = device_.Attach();
        conns.emplace(fd, std::move(c));
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Connections accepted just above have no slot in fds; their input waits for the next round.
      auto it = conns.find(fds[i].fd);
      if (it == conns.end() || it->second.dead) continue;
      Conn& c = it->second;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buf[65536];
        for (;;) {
          ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
          if (n > 0) {
            c.in.insert(c.in.end(), buf, buf + n);
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          closeConn(c);  // end of stream or error
          break;
        }
        // A malformed frame from the host ends its connection.
        if (!c.dead && !TakeFrames(device_, c)) closeConn(c);
      }
    }
  }
  for (auto& [fd, c] : conns)
    if (!c.dead) closeConn(c);
  std::lock_guard<std::mutex> g(mu_);
  connections_ = 0;
}

}  // namespace fenro::sim
