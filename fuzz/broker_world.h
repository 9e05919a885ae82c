// A host's end of a connection to the USB broker, for the broker's fuzz targets: the
// requests it sends (buffered, sent as the socket takes them) and the completions it reads.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/device_frames.h"

namespace fenro_fuzz {

struct Completion {
  uint32_t id = 0, status = 0, count = 0;
  std::vector<uint8_t> data;
};

class BrokerPeer {
 public:
  BrokerPeer() = default;
  BrokerPeer(const BrokerPeer&) = delete;
  BrokerPeer& operator=(const BrokerPeer&) = delete;
  ~BrokerPeer() { Close(); }

  // Connects to the socket at path; false when nothing serves it.
  bool Connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    return true;
  }
  bool Open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the sending side only: the broker sees the end, this side still reads.
  void HangUpSending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  // A request's frame, queued.
  void Queue(uint32_t kind, uint32_t id, const std::vector<uint8_t>& payload) {
    uint8_t h[platform::frames::kHeader];
    platform::frames::Put32(h, kind);
    platform::frames::Put32(h + 4, id);
    platform::frames::Put32(h + 8, static_cast<uint32_t>(payload.size()));
    out_.insert(out_.end(), h, h + sizeof h);
    out_.insert(out_.end(), payload.begin(), payload.end());
  }
  void QueueRaw(const std::vector<uint8_t>& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  static std::vector<uint8_t> U32(uint32_t v) {
    std::vector<uint8_t> b(4);
    platform::frames::Put32(b.data(), v);
    return b;
  }
  size_t Unsent() const { return out_.size() - outPos_; }

  // Sends up to `limit` queued bytes, as far as the socket takes them; false once the
  // broker has closed its end.
  bool Send(size_t limit = SIZE_MAX) {
    while (fd_ >= 0 && outPos_ < out_.size() && limit > 0) {
      const size_t n = std::min(limit, out_.size() - outPos_);
      const ssize_t r = ::send(fd_, out_.data() + outPos_, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        outPos_ += static_cast<size_t>(r);
        sent_ += static_cast<size_t>(r);
        limit -= static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      closedByPeer_ = true;
      return false;
    }
    if (outPos_ == out_.size()) {
      out_.clear();
      outPos_ = 0;
    }
    return true;
  }

  // Reads what has come; whole completions go to *out. False on a frame no broker sends.
  bool Read(std::vector<Completion>* out, std::string* why) {
    using namespace platform::frames;
    uint8_t buf[65536];
    while (fd_ >= 0) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) {
        in_.insert(in_.end(), buf, buf + r);
        received_ += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closedByPeer_ = true;
      break;
    }
    size_t pos = 0;
    while (in_.size() - pos >= kHeader) {
      const uint8_t* h = in_.data() + pos;
      const uint32_t length = Get32(h + 8);
      if (Get32(h) != kComplete || length < 8 || length > kMaxPayload + 8) {
        *why = "a frame that is not a completion (kind " + std::to_string(Get32(h)) + ", length " +
               std::to_string(length) + ")";
        return false;
      }
      if (in_.size() - pos - kHeader < length) break;
      Completion c;
      c.id = Get32(h + 4);
      c.status = Get32(h + 12);
      c.count = Get32(h + 16);
      c.data.assign(h + 20, h + kHeader + length);
      out->push_back(std::move(c));
      pos += kHeader + length;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(pos));
    return true;
  }
  // Bytes read and sent so far.
  size_t Received() const { return received_; }
  size_t Sent() const { return sent_; }
  // The broker closed its end (seen by a read or a send).
  bool ClosedByPeer() const { return closedByPeer_; }
  // Bytes this side holds itself (for a count of what the broker holds).
  size_t Holding() const { return out_.capacity() + in_.capacity(); }

 private:
  int fd_ = -1;
  std::vector<uint8_t> out_;
  size_t outPos_ = 0;
  std::vector<uint8_t> in_;
  bool closedByPeer_ = false;
  size_t received_ = 0;
  size_t sent_ = 0;
};

}  // namespace fenro_fuzz
