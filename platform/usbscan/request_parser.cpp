/*
 * Collects a host's bytes in one vector and cuts them into requests, with pos_ marking how far the
 * vector has been consumed. Feed appends, Next checks the header at pos_ and moves past a request
 * once it is whole, and InProgress reads the same header without changing anything. Callers repeat
 * Next after a Feed until it stops returning kRequest. Once bad_ is set, input is dropped and
 * nothing more is parsed.
 */
#include "platform/usbscan/request_parser.h"

#include "platform/device_frames.h"

namespace platform::usbscan {

using namespace platform::frames;

RequestParser::Progress RequestParser::InProgress() const {
  Progress p;
  const size_t left = buffer_.size() - pos_;
  if (bad_) return p;
  if (left < kHeader) {
    p.missing = kHeader - left;
    return p;
  }
  const uint8_t* h = buffer_.data() + pos_;
  p.header = true;
  p.kind = Get32(h);
  p.length = Get32(h + 8);
  const size_t whole = kHeader + static_cast<size_t>(p.length);
  p.missing = left < whole ? whole - left : 0;
  if (p.length == 4 && left >= kHeader + 4) {
    p.hasMax = true;
    p.max = Get32(h + kHeader);
  }
  return p;
}

void RequestParser::Feed(const uint8_t* data, size_t n) {
  if (bad_ || n == 0) return;
  // Everything was consumed, so new bytes start at the front again; clear() keeps the capacity for
  // them.
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + n);
}

RequestParser::Result RequestParser::Next(Request* out) {
  if (bad_) return Result::kMalformed;
  const size_t left = buffer_.size() - pos_;
  if (left < kHeader) return Result::kNeedMore;
  const uint8_t* h = buffer_.data() + pos_;
  const uint32_t kind = Get32(h), id = Get32(h + 4), length = Get32(h + 8);
  bool fits = false;
  switch (kind) {
    case kBulkOut:
      fits = length <= kMaxPayload;
      break;
    case kBulkIn:
    case kEventWait:
      fits = length == 4;
      break;
    case kDescriptor:
    case kChannel:
    case kCancel:
      fits = length == 0;
      break;
    default:
      break;
  }
  if (!fits) {
    bad_ = true;
    buffer_.clear();
    pos_ = 0;
    return Result::kMalformed;
  }
  // left is at least kHeader here, so the subtraction cannot wrap. length has passed its check
  // above, so a header cannot make the reserve ask for more than kMaxPayload of payload.
  if (left - kHeader < length) {
    // Room for the whole request at once, not by doubling.
    if (buffer_.capacity() < pos_ + kHeader + length) buffer_.reserve(pos_ + kHeader + length);
    return Result::kNeedMore;
  }
  const uint8_t* payload = h + kHeader;
  out->kind = kind;
  out->id = id;
  out->max = 0;
  out->data.clear();
  if (kind == kBulkOut && pos_ == 0 && buffer_.size() == kHeader + length && length > (1u << 16)) {
    // A large payload alone in the buffer: handed over rather than copied.
    buffer_.erase(buffer_.begin(), buffer_.begin() + kHeader);
    out->data.swap(buffer_);
    buffer_.clear();
    buffer_.shrink_to_fit();
    return Result::kRequest;
  }
  if (kind == kBulkOut)
    out->data.assign(payload, payload + length);
  else if (length == 4)
    out->max = Get32(payload);
  pos_ += kHeader + length;
  if (pos_ == buffer_.size() && buffer_.capacity() > (1u << 20)) {
    // Whatever a large request left behind goes with it.
    std::vector<uint8_t>().swap(buffer_);
    pos_ = 0;
  }
  // Keep the buffer from growing without bound on a stream of small requests.
  if (pos_ > (1u << 20) && pos_ * 2 > buffer_.size()) {
    // More than half the buffer is consumed, so fewer bytes move than are dropped. h and payload
    // dangle after this, which is why *out is filled first.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(pos_));
    pos_ = 0;
  }
  return Result::kRequest;
}

}  // namespace platform::usbscan
