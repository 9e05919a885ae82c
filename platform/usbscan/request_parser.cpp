#include "platform/usbscan/request_parser.h"

#include "platform/device_frames.h"

namespace platform::usbscan {

using namespace platform::frames;

void RequestParser::Feed(const uint8_t* data, size_t n) {
  if (bad_ || n == 0) return;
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
  if (left - kHeader < length) return Result::kNeedMore;
  const uint8_t* payload = h + kHeader;
  out->kind = kind;
  out->id = id;
  out->max = 0;
  out->data.clear();
  if (kind == kBulkOut)
    out->data.assign(payload, payload + length);
  else if (length == 4)
    out->max = Get32(payload);
  pos_ += kHeader + length;
  // Keep the buffer from growing without bound on a stream of small requests.
  if (pos_ > (1u << 20) && pos_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(pos_));
    pos_ = 0;
  }
  return Result::kRequest;
}

}  // namespace platform::usbscan
