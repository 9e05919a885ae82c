// Pages from binary PNM files: the header is checked, and the page's size against the
// largest side the scanner sends, before any of the image is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "simulator/image_stream.h"
#include "simulator/stream_internal.h"

namespace fenro::sim {

PageFile::~PageFile() { close(fd_); }

bool PageFile::Line(uint32_t y, uint8_t* out) const {
  if (y >= lines_) return false;
  size_t done = 0;
  const uint64_t at = offset_ + static_cast<uint64_t>(y) * lineBytes_;
  while (done < lineBytes_) {
    const ssize_t k = pread(fd_, out + done, lineBytes_ - done, static_cast<off_t>(at + done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  if (swap16_)  // the scanner's samples are little-endian
    for (size_t i = 0; i + 1 < lineBytes_; i += 2) std::swap(out[i], out[i + 1]);
  return true;
}

namespace {

constexpr uint64_t kMaxHeaderBytes = 64u << 10;

// Reads the header fields of a PNM from the start of a file, a byte at a time.
class HeaderReader {
 public:
  explicit HeaderReader(int fd) : fd_(fd) {}
  // The next whitespace-separated word, comments skipped; empty at the end or past 70 bytes.
  std::string Word() {
    int c = Skip();
    std::string w;
    while (c >= 0 && !std::isspace(c) && c != '#' && w.size() < 70) {
      w.push_back(static_cast<char>(c));
      c = Get();
    }
    if (c >= 0 && !std::isspace(c)) return {};  // a word too long or run into a comment
    return w;
  }
  // A decimal number of at most 9 digits.
  bool Number(uint32_t* v) {
    const std::string w = Word();
    if (w.empty() || w.size() > 9) return false;
    uint32_t n = 0;
    for (char ch : w) {
      if (ch < '0' || ch > '9') return false;
      n = n * 10 + static_cast<uint32_t>(ch - '0');
    }
    *v = n;
    return true;
  }
  // Where the image begins: after the one whitespace byte that ended the last word.
  uint64_t DataOffset() const { return at_; }

 private:
  int Get() {
    if (at_ >= kMaxHeaderBytes) return -1;  // no header is this long
    uint8_t b = 0;
    if (pread(fd_, &b, 1, static_cast<off_t>(at_)) != 1) return -1;
    ++at_;
    return b;
  }
  int Skip() {
    for (int c = Get();; c = Get()) {
      if (c == '#') {
        while (c >= 0 && c != '\n') c = Get();
      } else if (c < 0 || !std::isspace(c)) {
        return c;
      }
    }
  }
  int fd_;
  uint64_t at_ = 0;
};

}  // namespace

std::optional<PageImage> OpenPnm(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<PageImage> {
    if (error) *error = why;
    return std::nullopt;
  };
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("is not a regular file");
  HeaderReader h(fd);
  const std::string magic = h.Word();
  if (magic != "P4" && magic != "P5" && magic != "P6") return fail("is not a binary PNM (P4, P5 or P6)");
  uint32_t w = 0, ht = 0, maxv = 0;
  if (!h.Number(&w) || !h.Number(&ht) || (magic != "P4" && !h.Number(&maxv))) return fail("has a malformed header");
  if (w == 0 || ht == 0 || w > kMaxSidePixels || ht > kMaxSideLines)
    return fail("is " + std::to_string(w) + " by " + std::to_string(ht) + " pixels; the scanner's largest side is " +
                std::to_string(kMaxSidePixels) + " by " + std::to_string(kMaxSideLines));
  if (magic != "P4" && maxv != 255 && maxv != 65535)
    return fail("has samples of maxval " + std::to_string(maxv) + ", neither 8 bits (255) nor 16 (65535)");
  const uint32_t samples = w * (magic == "P6" ? 3 : 1);
  const uint32_t sampleBytes = maxv == 65535 ? 2 : 1;
  PageImage p;
  p.lineBytes = magic == "P4" ? (w + 7) / 8 : samples * sampleBytes;
  p.lines = ht;
  p.pixelBits = magic == "P4" ? 1 : (magic == "P6" ? 3 : 1) * 8 * sampleBytes;
  // The file must hold what its header claims.
  const uint64_t bytes = static_cast<uint64_t>(p.lineBytes) * ht;
  const uint64_t at = h.DataOffset();
  if (static_cast<uint64_t>(st.st_size) < at || static_cast<uint64_t>(st.st_size) - at < bytes)
    return fail("is shorter than its header says");
  p.file = std::make_shared<const PageFile>(fd, at, p.lineBytes, ht, maxv == 65535);
  closer.fd = -1;  // the page keeps it
  return p;
}

std::optional<PageImage> LoadPnm(const std::string& path, std::string* error) {
  std::optional<PageImage> p = OpenPnm(path, error);
  if (!p) return p;
  p->data.resize(static_cast<size_t>(p->lineBytes) * p->lines);
  for (uint32_t y = 0; y < p->lines; ++y)
    if (!p->file->Line(y, &p->data[static_cast<size_t>(y) * p->lineBytes])) {
      if (error) *error = "is shorter than its header says";
      return std::nullopt;
    }
  p->file.reset();
  return p;
}

}  // namespace fenro::sim
