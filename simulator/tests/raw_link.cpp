/*
 * Packs requests into frames for a Unix stream socket and unpacks the completions. Each frame has
 * three little-endian words, kind, id and payload length, followed by the payload. A completion's
 * payload starts with status and count, which Next splits off before the data. Calls block, and
 * one reader must take the frames in order, since the stream has no other boundaries.
 */
#include "raw_link.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace simtest {

namespace {
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

Bytes Packet(uint8_t op, uint8_t code, uint16_t q, uint32_t len) {
  Bytes b = {0x00, 0x02, 0x00, 0x00, op, 0, code, 0,
             static_cast<uint8_t>(q), static_cast<uint8_t>(q >> 8), 0, 0};
  // The length fills bytes 12 to 15, making 16 in all; 184 goes out as B8 00 00 00.
  Put32(b, len);
  return b;
}

RawLink::RawLink(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawLink::~RawLink() {
  if (fd_ >= 0) close(fd_);
}

void RawLink::SendRaw(const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    // A send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a signal that ends the process.
    ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void RawLink::Send(uint32_t kind, uint32_t id, const Bytes& payload) {
  Bytes b;
  Put32(b, kind);
  Put32(b, id);
  Put32(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  SendRaw(b);
}

void RawLink::BulkIn(uint32_t id, uint32_t max) {
  Bytes p;
  Put32(p, max);
  Send(2, id, p);
}

void RawLink::EventWait(uint32_t id, uint32_t max) {
  Bytes p;
  Put32(p, max);
  Send(3, id, p);
}

bool RawLink::ReadAll(uint8_t* p, size_t n, int boundMs) {
  while (n > 0) {
    pollfd f{fd_, POLLIN, 0};
    // The bound restarts with each wait, so a slow trickle can take longer in total.
    if (poll(&f, 1, boundMs) <= 0) return false;
    ssize_t r = recv(fd_, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::optional<Completion> RawLink::Next(int boundMs) {
  uint8_t h[12];
  if (!ReadAll(h, 12, boundMs)) return std::nullopt;
  Completion c;
  c.kind = Get32(h);
  c.id = Get32(h + 4);
  c.length = Get32(h + 8);
  if (c.length < 8) return c;
  uint8_t sc[8];
  if (!ReadAll(sc, 8, boundMs)) return std::nullopt;
  c.status = Get32(sc);
  c.count = Get32(sc + 4);
  // The data stays unread in the socket, so a further Next would take it for a header.
  if (c.length > (1u << 20)) return c;
  c.data.resize(c.length - 8);
  if (!c.data.empty() && !ReadAll(c.data.data(), c.data.size(), boundMs)) return std::nullopt;
  return c;
}

bool RawLink::Closed(int boundMs) {
  pollfd f{fd_, POLLIN, 0};
  if (poll(&f, 1, boundMs) <= 0) return false;
  uint8_t b;
  // Peeking leaves a pending byte for Next; zero means end of stream.
  return recv(fd_, &b, 1, MSG_PEEK) == 0;
}

}  // namespace simtest
