// The broker's request parser: requests come out whole however the bytes arrive, and a
// request that is not well formed ends the stream.
#include <gtest/gtest.h>

#include <vector>

#include "platform/device_frames.h"
#include "platform/usbscan/request_parser.h"

namespace {

using platform::usbscan::Request;
using platform::usbscan::RequestParser;
namespace frames = platform::frames;

// Builds a request as the parser reads it: kind, id and payload length at offsets 0, 4 and 8, then
// the payload. The length is taken from the payload itself, so a frame made here is malformed by
// its kind or its payload's size, not by a length that disagrees with its bytes.
std::vector<uint8_t> Frame(uint32_t kind, uint32_t id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(frames::kHeader + payload.size());
  frames::Put32(&f[0], kind);
  frames::Put32(&f[4], id);
  frames::Put32(&f[8], static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + frames::kHeader);
  return f;
}

// The four-byte payload of a bulk in or event wait: the most bytes the host takes.
std::vector<uint8_t> Most(uint32_t n) {
  std::vector<uint8_t> p(4);
  frames::Put32(p.data(), n);
  return p;
}

TEST(RequestParser, RequestsComeOutWholeWhetherTheyArriveByteByByteOrSeveralAtOnce) {
  std::vector<uint8_t> stream;
  // The cancel carries id 2 because it names the bulk in it ends. The last bulk out has no
  // payload, so its header alone completes it.
  for (const auto& f : {Frame(frames::kBulkOut, 1, {1, 2, 3}), Frame(frames::kBulkIn, 2, Most(512)),
                        Frame(frames::kEventWait, 3, Most(8)), Frame(frames::kDescriptor, 4, {}),
                        Frame(frames::kChannel, 5, {}), Frame(frames::kCancel, 2, {}), Frame(frames::kBulkOut, 6, {})})
    stream.insert(stream.end(), f.begin(), f.end());
  // Steps of 1 split every field, steps of 5 let a chunk end one request and begin the next, and
  // the full size leaves all seven to the inner loop after a single Feed.
  for (size_t step : {size_t{1}, size_t{5}, stream.size()}) {
    SCOPED_TRACE(step);
    RequestParser p;
    std::vector<Request> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      p.Feed(stream.data() + at, std::min(step, stream.size() - at));
      Request r;
      while (p.Next(&r) == RequestParser::Result::kRequest) got.push_back(r);
    }
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(got[1].max, 512u);
    EXPECT_EQ(got[2].kind, static_cast<uint32_t>(frames::kEventWait));
    EXPECT_EQ(got[2].max, 8u);
    EXPECT_EQ(got[5].kind, static_cast<uint32_t>(frames::kCancel));
    EXPECT_EQ(got[5].id, 2u);
    EXPECT_TRUE(got[6].data.empty());
    EXPECT_EQ(p.Buffered(), 0u);
  }
}

TEST(RequestParser, AFrameSplitAfterMegabytesOfSmallRequestsStillComesOutWhole) {
  RequestParser p;
  Request r;
  const auto small = Frame(frames::kDescriptor, 1, {});
  size_t count = 0;
  for (size_t fed = 0; fed < (3u << 20); fed += small.size()) {
    p.Feed(small.data(), small.size());
    while (p.Next(&r) == RequestParser::Result::kRequest) ++count;
  }
  const auto big = Frame(frames::kBulkOut, 9, std::vector<uint8_t>(70000, 0xAB));
  // These 40000 bytes hold the header and part of the payload, so Next waits. The whole payload of
  // 70000 is over 65536 and alone in the buffer, so it takes the path that hands the buffer over.
  p.Feed(big.data(), 40000);
  EXPECT_EQ(p.Next(&r), RequestParser::Result::kNeedMore);
  p.Feed(big.data() + 40000, big.size() - 40000);
  ASSERT_EQ(p.Next(&r), RequestParser::Result::kRequest);
  EXPECT_EQ(r.id, 9u);
  EXPECT_EQ(r.data, std::vector<uint8_t>(70000, 0xAB));
  // 3 MiB is 3145728 bytes, which gives more than 200000 requests as long as a bare header is at
  // most 15 bytes.
  EXPECT_GT(count, 200000u);
}

TEST(RequestParser, AMalformedRequestEndsTheStream) {
  const struct {
    const char* what;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"unknown kind", Frame(0x55, 1, {})},
      {"a completion from the host", Frame(frames::kComplete, 1, std::vector<uint8_t>(8))},
      {"bulk in without its size", Frame(frames::kBulkIn, 1, {})},
      {"event wait with 5 bytes", Frame(frames::kEventWait, 1, {1, 2, 3, 4, 5})},
      {"descriptor with a payload", Frame(frames::kDescriptor, 1, {0})},
      {"cancel with a payload", Frame(frames::kCancel, 1, {0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestParser p;
    const auto good = Frame(frames::kChannel, 7, {});
    // The frame before the bad one must still come out; the one after it must not, though it is
    // well formed.
    p.Feed(good.data(), good.size());
    p.Feed(c.frame.data(), c.frame.size());
    p.Feed(good.data(), good.size());
    Request r;
    ASSERT_EQ(p.Next(&r), RequestParser::Result::kRequest);
    EXPECT_EQ(p.Next(&r), RequestParser::Result::kMalformed);
    EXPECT_EQ(p.Next(&r), RequestParser::Result::kMalformed);  // and stays so
  }
  // A length past the largest transfer is refused from its header alone.
  RequestParser p;
  // No payload follows, so Next has to refuse on kind and length before it waits for the rest.
  std::vector<uint8_t> h(frames::kHeader);
  frames::Put32(&h[0], frames::kBulkOut);
  frames::Put32(&h[8], frames::kMaxPayload + 1);
  p.Feed(h.data(), h.size());
  Request r;
  EXPECT_EQ(p.Next(&r), RequestParser::Result::kMalformed);
}

}  // namespace
