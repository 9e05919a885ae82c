// What a host sends the USB broker on a device-file connection, through its request parser:
// bytes fed in pieces of any size give the same requests as the whole stream at once, each
// request is the frame it came from, and a malformed frame ends the stream for good.
//
// Input: u8 piece size in sevens (0: one byte at a time), then the stream.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/device_frames.h"
#include "platform/usbscan/request_parser.h"

namespace {

using platform::usbscan::Request;
using platform::usbscan::RequestParser;

// Every request the parser gives for the stream fed in pieces of `piece` bytes.
std::vector<Request> Parse(const std::vector<uint8_t>& s, size_t piece, bool* malformed) {
  RequestParser p;
  std::vector<Request> out;
  *malformed = false;
  for (size_t pos = 0; pos < s.size() && !*malformed;) {
    const size_t n = std::min(piece, s.size() - pos);
    p.Feed(s.data() + pos, n);
    pos += n;
    for (;;) {
      Request r;
      const RequestParser::Result res = p.Next(&r);
      if (res == RequestParser::Result::kMalformed) *malformed = true;
      if (res != RequestParser::Result::kRequest) break;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::frames;
  fenro_fuzz::Input in(data, size);
  const uint8_t b = in.U8();
  const size_t piece = b == 0 ? 1 : b * size_t{7};
  const std::vector<uint8_t> stream = in.Rest();
  bool badWhole = false, badPieces = false;
  const std::vector<Request> whole = Parse(stream, stream.size() + 1, &badWhole);
  const std::vector<Request> pieces = Parse(stream, piece, &badPieces);
  if (badWhole != badPieces || whole.size() != pieces.size()) __builtin_trap();
  size_t pos = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    const Request& a = whole[i];
    const Request& b = pieces[i];
    if (a.kind != b.kind || a.id != b.id || a.max != b.max || a.data != b.data) __builtin_trap();
    // The request is its frame: header, then the bytes or the u32 it carries.
    if (stream.size() - pos < kHeader) __builtin_trap();
    const uint32_t length = Get32(&stream[pos + 8]);
    if (Get32(&stream[pos]) != a.kind || Get32(&stream[pos + 4]) != a.id) __builtin_trap();
    if (a.kind == kBulkOut &&
        (length != a.data.size() || !std::equal(a.data.begin(), a.data.end(), stream.begin() + pos + kHeader)))
      __builtin_trap();
    if ((a.kind == kBulkIn || a.kind == kEventWait) && (length != 4 || Get32(&stream[pos + kHeader]) != a.max))
      __builtin_trap();
    pos += kHeader + length;
  }
  return 0;
}
