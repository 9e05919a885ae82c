#include "tools/fenro-scan/page_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "tools/fenro-scan/progress.h"

namespace fenro_scan {
namespace {

// The process's umask, read once before any other thread runs.
mode_t g_umask = 022;

// The page file being written and a name taken for it, removed when the process ends at once.
char g_temp[PATH_MAX] = "";
char g_reserved[PATH_MAX] = "";

// The folder takes unnamed files (O_TMPFILE) and gives them names: a page not whole has none,
// so that a run that ends at once, even by SIGKILL, leaves nothing.
bool g_unnamed = false;

// Elsewhere each temporary file's name starts with its run's mark, so that a later run knows
// the files of runs that are gone: ".fenro-scan-BOOT-PID-START-", with the first 8 digits of
// the boot's identifier and the process's start time since boot (a reused pid has another).
constexpr char kTempStart[] = ".fenro-scan-";
std::string g_mark = kTempStart;
std::string g_bootId;   // empty: unknown, so no file of another run is judged gone
time_t g_bootTime = 0;  // 0: unknown

// The start time of a process in clock ticks since boot (field 22 of its stat); false when it
// cannot be read.
bool StartTime(const std::string& pid, unsigned long long* start) {
  const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  // Fields 3 to 21 after the name.
  for (int field = 2; field < 22 && p != nullptr; ++field) p = std::strchr(p + 1, ' ');
  if (p == nullptr) return false;
  char* end = nullptr;
  *start = std::strtoull(p + 1, &end, 10);
  return end != p + 1;
}

void ReadRunMark() {
  unsigned long long start = 0;
  if (int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char id[8];
    if (::read(fd, id, sizeof id) == static_cast<ssize_t>(sizeof id) &&
        std::all_of(id, id + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
      g_bootId.assign(id, 8);
    ::close(fd);
  }
  if (!StartTime("self", &start)) g_bootId.clear();
  g_mark = std::string(kTempStart) + (g_bootId.empty() ? "00000000" : g_bootId) + "-" +
           std::to_string(::getpid()) + "-" + std::to_string(start) + "-";
  if (FILE* f = std::fopen("/proc/stat", "re")) {
    char line[256];
    long long t = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "btime %lld", &t) == 1) g_bootTime = static_cast<time_t>(t);
    std::fclose(f);
  }
}

// Whether the temporary file `name` (in the folder, last changed at `mtime`) belongs to a run
// that is gone. A run of this boot is gone when no process has its pid and start time; a file
// of an earlier boot, or of a run too old to bear a mark, is one last changed before this boot.
bool OfAnEndedRun(const std::string& name, time_t mtime) {
  if (name.compare(0, sizeof kTempStart - 1, kTempStart) != 0) return false;
  const std::string rest = name.substr(sizeof kTempStart - 1);
  const bool beforeBoot = g_bootTime != 0 && mtime < g_bootTime;
  if (rest.size() == 6) return beforeBoot;  // .fenro-scan-XXXXXX
  // BOOT-PID-START-...
  const size_t a = rest.find('-'), b = rest.find('-', a + 1), c = rest.find('-', b + 1);
  if (a != 8 || b == std::string::npos || c == std::string::npos || b == a + 1 || c == b + 1) return false;
  const std::string boot = rest.substr(0, 8), pid = rest.substr(a + 1, b - a - 1), start = rest.substr(b + 1, c - b - 1);
  auto digits = [](const std::string& t) {
    return t.size() < 20 && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (!digits(pid) || !digits(start) || pid[0] == '0' || g_bootId.empty()) return false;
  if (boot != g_bootId) return beforeBoot;
  const long n = std::strtol(pid.c_str(), nullptr, 10);
  if (n <= 0 || n > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(n), 0) != 0 && errno == ESRCH) return true;
  unsigned long long now = 0;
  // A process that is there but whose start cannot be read (another user's under hidepid,
  // another pid namespace) may own the file: it is kept unless the process is gone by now.
  if (!StartTime(pid, &now)) return ::kill(static_cast<pid_t>(n), 0) != 0 && errno == ESRCH;
  return std::to_string(now) != start;
}

// Removes the temporary files that ended runs left in the folder.
void RemoveLeftovers(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    if (std::strncmp(e->d_name, kTempStart, sizeof kTempStart - 1) != 0 ||
        ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (OfAnEndedRun(e->d_name, st.st_mtime)) ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

// Gives the unnamed file a name, never replacing a file: 0 or the cause.
int LinkUnnamed(int fd, const std::string& path) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int err = errno;
  if (err == EEXIST) return err;
  // Without /proc, where the process may link by the descriptor itself.
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno == EEXIST ? EEXIST : err;
}

// An unnamed file in the folder, or -1.
int OpenUnnamed(const std::string& folder) {
  return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// The PNM header of a page of these lines; none for JPEG.
std::string PnmHeader(const SideFormat& f, DWORD width, uint64_t lines) {
  if (f.magic == nullptr) return std::string();
  char header[96];
  if (f.maxval == 1)
    std::snprintf(header, sizeof header, "%s\n%u %llu\n", f.magic, static_cast<unsigned>(width),
                  static_cast<unsigned long long>(lines));
  else
    std::snprintf(header, sizeof header, "%s\n%u %llu\n%u\n", f.magic, static_cast<unsigned>(width),
                  static_cast<unsigned long long>(lines), f.maxval);
  return header;
}

bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool PwriteAll(int fd, const void* p, size_t n, uint64_t at) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, c, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    c += w;
    at += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool PreadAll(int fd, void* p, size_t n, uint64_t at) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::pread(fd, c, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    c += r;
    at += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Moves n bytes of the file from offset `from` to `to` through a bounded buffer: front first
// when they move towards the start, back first when away from it.
bool MoveData(int fd, uint64_t from, uint64_t to, uint64_t n) {
  std::vector<BYTE> buf(static_cast<size_t>(std::min<uint64_t>(n, uint64_t{1} << 20)));
  for (uint64_t done = 0; done < n;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - done));
    const uint64_t at = to < from ? done : n - done - k;
    if (!PreadAll(fd, buf.data(), k, from + at) || !PwriteAll(fd, buf.data(), k, to + at)) return false;
    done += k;
  }
  return true;
}

// Gives the whole page file its name without replacing a file of that name: by a rename
// that refuses an existing name, or, where the file system has none (and no hard links
// either, as on many removable media), by taking the name with a new empty file first and
// renaming over that. 0 or the cause.
int PlaceNew(const std::string& temp, const std::string& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (path.size() >= sizeof g_reserved) return ENAMETOOLONG;
  std::memcpy(g_reserved, path.c_str(), path.size() + 1);
  const int fd = ::open(g_reserved, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    g_reserved[0] = '\0';
    return errno;
  }
  ::close(fd);
  const int err = ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  if (err != 0) ::unlink(g_reserved);
  g_reserved[0] = '\0';
  return err;
}

// The names a page takes when its own was taken during the job: PREFIX-NNN-SIDE-K.EXT.
constexpr unsigned kMaxTakenNames = 998;
std::string FreeName(const std::string& path, unsigned k) {
  const size_t dot = path.rfind('.');
  return path.substr(0, dot) + "-" + std::to_string(k) + path.substr(dot);
}

// Makes the folder and its parents as `mkdir -p` does.
bool MakeFolders(const std::string& path) {
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) return true;
  }
}

// The files PREFIX-NNN-front/back.EXT in the folder, by sheet number (one name a number).
std::map<unsigned, std::string> SheetFiles(const std::string& folder, const std::string& prefix) {
  std::map<unsigned, std::string> files;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '-')
      continue;
    size_t i = prefix.size() + 1, digits = 0;
    unsigned long n = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 8; ++i, ++digits) n = n * 10 + (name[i] - '0');
    if (digits < 3 || i >= name.size() || n > kMaxSheetNumber) continue;
    const std::string rest = name.substr(i);
    if (rest.rfind("-front.", 0) == 0 || rest.rfind("-back.", 0) == 0) files[static_cast<unsigned>(n)] = name;
  }
  ::closedir(dir);
  return files;
}

}  // namespace

SideFormat FormatOf(const Options& o, const BUFFER_INFO& info) {
  if (o.jpeg != 0) return {nullptr, "jpg", 0, false};
  switch (o.mode) {
    case K_SCANMODE_BW:
      // Adapted line art arrives one byte a pixel.
      if (info.dwBytesPerLine == info.dwPixelWidth) return {"P5", "pgm", 255, false};
      return {"P4", "pbm", 1, false};
    case K_SCANMODE_GREYSCALE: return o.bits == 16 ? SideFormat{"P5", "pgm", 65535, true} : SideFormat{"P5", "pgm", 255, false};
    default: return o.bits == 16 ? SideFormat{"P6", "ppm", 65535, true} : SideFormat{"P6", "ppm", 255, false};
  }
}

void InitPageFiles() {
  g_umask = ::umask(022);
  ::umask(g_umask);
  ReadRunMark();
}

bool CheckOutput(const Options& o, unsigned* first) {
  if (!MakeFolders(o.output)) {
    std::fprintf(stderr, "fenro-scan: cannot make the folder %s: %s\n", o.output.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::stat(o.output.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "fenro-scan: %s is not a folder\n", o.output.c_str());
    return false;
  }
  RemoveLeftovers(o.output);
  // Unnamed files where the folder makes them and they can be given a name; else named ones.
  g_unnamed = false;
  if (const int fd = OpenUnnamed(o.output); fd >= 0) {
    const std::string probe = o.output + "/" + g_mark + "probe";
    g_unnamed = LinkUnnamed(fd, probe) == 0;
    if (g_unnamed) ::unlink(probe.c_str());
    ::close(fd);
  }
  if (!g_unnamed) {
    std::string probe = o.output + "/" + g_mark + "XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "fenro-scan: cannot write files in %s: %s\n", o.output.c_str(), std::strerror(errno));
      return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
  }
  const std::map<unsigned, std::string> existing = SheetFiles(o.output, o.prefix);
  *first = o.batchStart != 0 ? o.batchStart : (existing.empty() ? 1 : existing.rbegin()->first + 1);
  if (o.batchStart != 0 && !o.overwrite) {
    // A file numbered within the batch would be in its way.
    const unsigned last = o.sheets == 0 ? kMaxSheetNumber : o.batchStart + o.sheets - 1;
    const auto inWay = existing.lower_bound(o.batchStart);
    if (inWay != existing.end() && inWay->first <= last) {
      std::fprintf(stderr,
                   "fenro-scan: %s/%s exists; --overwrite replaces it, or leave out --batch-start to number after "
                   "it\n",
                   o.output.c_str(), inWay->second.c_str());
      return false;
    }
  }
  if (*first > kMaxSheetNumber || (o.sheets != 0 && *first + o.sheets - 1 > kMaxSheetNumber)) {
    std::fprintf(stderr, "fenro-scan: sheet numbers past %u\n", kMaxSheetNumber);
    return false;
  }
  return true;
}

std::string PagePath(const Options& o, unsigned sheet, const char* side, const SideFormat& f) {
  char file[64];
  std::snprintf(file, sizeof file, "-%03u-%s.%s", sheet, side, f.ext);
  return o.output + "/" + o.prefix + file;
}

void DropUnfinishedPage() {
  if (g_temp[0] != '\0') ::unlink(g_temp);
  // The name taken is removed only while it is still the empty file, not yet the page.
  struct stat st {};
  if (g_reserved[0] != '\0' && ::stat(g_reserved, &st) == 0 && st.st_size == 0) ::unlink(g_reserved);
}

PageFile::PageFile(const Options& o, const SideFormat& f, const BUFFER_INFO& info, std::string path)
    : m_options(o), m_format(f), m_info(info), m_path(std::move(path)) {}

PageFile::~PageFile() {
  if (m_fd >= 0) ::close(m_fd);
  if (!m_temp.empty()) {
    ::unlink(m_temp.c_str());
    g_temp[0] = '\0';
  }
}

bool PageFile::Failed(const char* what, int err) {
  EndProgressLine();
  std::fprintf(stderr, "fenro-scan: ");
  std::fprintf(stderr, what, m_path.c_str(), std::strerror(err));
  std::fprintf(stderr, "\n");
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  if (!m_temp.empty()) ::unlink(m_temp.c_str());
  m_temp.clear();
  g_temp[0] = '\0';
  m_failed = true;
  return false;
}

// A temporary file in the folder, the page's header first with the lines the scan announced
// (Finish puts in those the page had).
bool PageFile::Open() {
  if (g_unnamed) m_fd = OpenUnnamed(m_options.output);
  if (m_fd < 0) {
    const std::string temp = m_options.output + "/" + g_mark + "XXXXXX";
    if (temp.size() >= sizeof g_temp) return Failed("cannot write %s: %s", ENAMETOOLONG);
    std::memcpy(g_temp, temp.c_str(), temp.size() + 1);
    m_fd = ::mkostemp(g_temp, O_CLOEXEC);
    if (m_fd < 0) {
      g_temp[0] = '\0';
      return Failed("cannot write %s: %s", errno);
    }
    m_temp = g_temp;
  }
  ::fchmod(m_fd, 0666 & ~g_umask);
  const std::string header = PnmHeader(m_format, m_info.dwPixelWidth, m_info.dwPixelHeight);
  m_headerSize = header.size();
  return Write(reinterpret_cast<const BYTE*>(header.data()), header.size());
}

bool PageFile::Write(const BYTE* data, size_t n) {
  return WriteAll(m_fd, data, n) || Failed("writing %s failed: %s", errno);
}

bool PageFile::Add(const BYTE* data, size_t n) {
  if (m_failed || (m_fd < 0 && !Open())) return false;
  m_bytes += n;
  if (!m_format.wide) return Write(data, n);
  // 16-bit samples as PNM has them, big-endian; a sample may be cut between two reads.
  m_swapped.resize(n + 1);
  size_t i = 0, k = 0;
  if (m_carry >= 0 && n > 0) {
    m_swapped[k++] = data[0];
    m_swapped[k++] = static_cast<BYTE>(m_carry);
    m_carry = -1;
    i = 1;
  }
  for (; i + 1 < n; i += 2) {
    m_swapped[k++] = data[i + 1];
    m_swapped[k++] = data[i];
  }
  if (i < n) m_carry = data[i];
  return Write(m_swapped.data(), k);
}

// The header with the page's whole lines, the data cut after the last of them.
bool PageFile::CompleteHeader() {
  if (m_format.magic == nullptr) return true;
  const uint64_t bpl = m_info.dwBytesPerLine;
  const uint64_t lines = bpl == 0 ? 0 : m_bytes / bpl;
  if (bpl != 0 && m_bytes % bpl != 0) {
    EndProgressLine();
    std::fprintf(stderr, "fenro-scan: %s: %llu bytes past the last whole line dropped\n", m_path.c_str(),
                 static_cast<unsigned long long>(m_bytes % bpl));
  }
  const uint64_t data = lines * bpl;
  const std::string header = PnmHeader(m_format, m_info.dwPixelWidth, lines);
  if (header.size() != m_headerSize && !MoveData(m_fd, m_headerSize, header.size(), data))
    return Failed("writing %s failed: %s", errno);
  if (!PwriteAll(m_fd, header.data(), header.size(), 0) ||
      ::ftruncate(m_fd, static_cast<off_t>(header.size() + data)) != 0)
    return Failed("writing %s failed: %s", errno);
  return true;
}

// Names the whole file: the page's own name, or the next free one when another file took it
// meanwhile; with --overwrite it replaces a file of the page's name. 0 or the cause.
int PageFile::Place(std::string* written) {
  *written = m_path;
  if (!m_temp.empty()) {
    if (m_options.overwrite) return ::rename(m_temp.c_str(), m_path.c_str()) == 0 ? 0 : errno;
    int err = PlaceNew(m_temp, m_path);
    for (unsigned k = 2; err == EEXIST && k <= kMaxTakenNames + 1; ++k) err = PlaceNew(m_temp, *written = FreeName(m_path, k));
    return err;
  }
  int err = LinkUnnamed(m_fd, m_path);
  if (err == EEXIST && m_options.overwrite) {
    // A name of the run's own first, which then replaces the page's at once.
    for (unsigned k = 0; k < 100 && err == EEXIST; ++k) {
      const std::string temp = m_options.output + "/" + g_mark + "w" + std::to_string(k);
      if (temp.size() >= sizeof g_temp) return ENAMETOOLONG;
      std::memcpy(g_temp, temp.c_str(), temp.size() + 1);
      err = LinkUnnamed(m_fd, temp);
      if (err == 0) m_temp = temp;
    }
    if (err != 0) return err;
    err = ::rename(m_temp.c_str(), m_path.c_str()) == 0 ? 0 : errno;
    if (err == 0) m_temp.clear();
    return err;
  }
  for (unsigned k = 2; err == EEXIST && k <= kMaxTakenNames + 1; ++k) err = LinkUnnamed(m_fd, *written = FreeName(m_path, k));
  return err;
}

bool PageFile::Finish(std::string* written) {
  *written = m_path;
  if (m_failed || (m_fd < 0 && !Open()) || !CompleteHeader()) return false;
  if (::fsync(m_fd) != 0) return Failed("writing %s failed: %s", errno);
  if (!m_temp.empty()) {
    // A named file is closed before it takes the page's name, so that no error comes after.
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) return Failed("writing %s failed: %s", errno);
  }
  const int err = Place(written);
  if (err != 0) {
    m_path = *written;
    return Failed("writing %s failed: %s", err);
  }
  m_temp.clear();
  g_temp[0] = '\0';
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (*written != m_path) {
    EndProgressLine();
    std::fprintf(stderr, "fenro-scan: %s appeared meanwhile and is kept; this page is %s\n", m_path.c_str(),
                 written->c_str());
  }
  return true;
}

}  // namespace fenro_scan
