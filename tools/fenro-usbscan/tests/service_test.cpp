// fenro-usbscan as its systemd unit runs it, on scanners that umockdev emulates: the unit's
// capability bound, no-new-privileges, umask and descriptor limit, its read-only file system
// with only the runtime folder writable and root's home as the unit leaves it. The broker
// must still give the sockets to group scanner, serve a scan and read the registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device_frames.h"
#include "platform/registry.h"
#include "simulator/image_stream.h"
#include "test_support/fenro_test.h"
#include "tools/fenro-usbscan/tests/emulated_scanner.h"

namespace {

using fenro::usbtest::EmulatedScanner;
using fenro::usbtest::Shape;
namespace frames = platform::frames;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// The [Service] settings of the installed unit, by name (a repeated one keeps its last value).
std::map<std::string, std::string> UnitSettings() {
  std::map<std::string, std::string> settings;
  std::istringstream in(Slurp(FENRO_USBSCAN_UNIT));
  bool service = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') service = line == "[Service]";
    const size_t eq = line.find('=');
    if (service && eq != std::string::npos && line[0] != '#') settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// "CAP_CHOWN CAP_X" as setpriv's bounding set: "-all,+chown,+x".
std::string BoundingSet(const std::string& caps) {
  std::string set = "-all";
  std::istringstream in(caps);
  for (std::string cap; in >> cap;) {
    std::transform(cap.begin(), cap.end(), cap.begin(), [](unsigned char c) { return std::tolower(c); });
    set += ",+" + cap.substr(cap.rfind("cap_", 0) == 0 ? 4 : 0);
  }
  return set;
}

// "CAP_CHOWN CAP_X" as /proc/PID/status shows a capability set; empty for a name not known here.
std::string CapabilityMask(const std::string& caps) {
  const std::map<std::string, int> bits = {{"CAP_CHOWN", 0},       {"CAP_DAC_OVERRIDE", 1}, {"CAP_DAC_READ_SEARCH", 2},
                                           {"CAP_FOWNER", 3},      {"CAP_SETGID", 6},       {"CAP_SETUID", 7},
                                           {"CAP_NET_ADMIN", 12},  {"CAP_SYS_RAWIO", 17},   {"CAP_SYS_ADMIN", 21}};
  uint64_t mask = 0;
  std::istringstream in(caps);
  for (std::string cap; in >> cap;) {
    if (!bits.count(cap)) return {};
    mask |= uint64_t{1} << bits.at(cap);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(mask));
  return text;
}

// The mount points of this process, but the kernel's API file systems the unit leaves writable.
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::istringstream in(Slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point == "/dev" || point.rfind("/dev/", 0) == 0 || point == "/proc" || point.rfind("/proc/", 0) == 0) continue;
    points.push_back(point);
  }
  return points;
}

// The broker started as the unit starts it, in the system folder `folder`: in a mount
// namespace of its own with every file system read-only but the folder and the emulation's
// (which stands for /dev and the kernel's sockets), the home folder `home` hidden or
// read-only as ProtectHome says, then through setpriv with the unit's capability bound and
// no-new-privileges, the unit's umask and descriptor limit.
class ConfinedBroker {
 public:
  ConfinedBroker(const std::map<std::string, std::string>& unit, const std::vector<std::string>& env,
                 const std::string& folder, const std::string& emulation, const std::string& home,
                 const std::string& logs)
      : out_(logs + "/broker.out"), err_(logs + "/broker.err") {
    std::vector<std::string> args = {"/usr/bin/setpriv"};
    if (unit.count("NoNewPrivileges") && unit.at("NoNewPrivileges") == "yes") args.push_back("--no-new-privs");
    if (unit.count("CapabilityBoundingSet"))
      args.insert(args.end(), {"--bounding-set", BoundingSet(unit.at("CapabilityBoundingSet")), "--inh-caps", "-all"});
    args.insert(args.end(), {FENRO_USBSCAN_TOOL, "--dir", folder});
    const mode_t mask = unit.count("UMask") ? static_cast<mode_t>(std::stoul(unit.at("UMask"), nullptr, 8)) : 022;
    const rlim_t files = unit.count("LimitNOFILE") ? std::stoul(unit.at("LimitNOFILE")) : 1024;
    const bool strict = unit.count("ProtectSystem") && unit.at("ProtectSystem") == "strict";
    const std::string protectHome = unit.count("ProtectHome") ? unit.at("ProtectHome") : "no";
    const std::vector<std::string> points = MountPoints();

    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) envs.push_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Only system calls between fork and exec: this process has threads.
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int r = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(r, 2);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(120);
    if (strict) {
      for (const std::string* keep : {&folder, &emulation})
        if (::mount(keep->c_str(), keep->c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(121);
      for (const std::string& p : points)  // a mount that refuses (one already locked) stays as it is
        ::mount(nullptr, p.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr);
    }
    if (protectHome == "yes" || protectHome == "tmpfs") {
      if (::mount("tmpfs", home.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=000") != 0) ::_exit(122);
    } else if (protectHome == "read-only" &&
               (::mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)) {
      ::_exit(122);
    }
    ::umask(mask);
    const rlimit limit{files, files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(123);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ~ConfinedBroker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  int Stop() {
    ::kill(pid_, SIGTERM);
    const int r = fenro_test::Reap(pid_, 20000);
    pid_ = -1;
    return r;
  }
  std::string Log() const { return Slurp(out_) + Slurp(err_); }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

// A line of the broker's /proc/PID/status ("CapBnd", "NoNewPrivs", "Umask"), its value.
std::string Status(pid_t pid, const std::string& name) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) {
      const size_t v = line.find_first_not_of(" \t", name.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  return {};
}

// The product identifier in the descriptor of the device at `socket`, as a process of uid
// 65534 with the supplementary group `gid` asks for it; 0 when it gets no descriptor.
uint16_t ProductAsScannerMember(const std::string& socket, gid_t gid) {
  int answer[2];
  if (::pipe(answer) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(answer[0]);
    uint16_t product = 0;
    const gid_t groups[] = {gid};
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    uint8_t request[frames::kHeader] = {}, reply[frames::kHeader + 8 + 8];
    frames::Put32(request, frames::kDescriptor);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    size_t got = 0;
    if (::setgroups(1, groups) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
      pollfd p{fd, POLLIN, 0};
      while (got < sizeof reply && ::poll(&p, 1, 10000) == 1) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
    if (got == sizeof reply && frames::Get32(reply + frames::kHeader) == 0)
      product = static_cast<uint16_t>(reply[frames::kHeader + 8 + 2] | (reply[frames::kHeader + 8 + 3] << 8));
    (void)!::write(answer[1], &product, sizeof product);
    ::_exit(0);
  }
  ::close(answer[1]);
  uint16_t product = 0;
  pollfd p{answer[0], POLLIN, 0};
  if (::poll(&p, 1, 15000) != 1 || ::read(answer[0], &product, sizeof product) != sizeof product) product = 0;
  ::close(answer[0]);
  fenro_test::Reap(pid, 5000);
  return product;
}

// The `scanner` group: the machine's, else one that this process and its children alone see,
// through a copy of /etc/group mounted over it in a mount namespace of their own.
std::optional<gid_t> ScannerGroup(const std::string& dir) {
  if (const group* g = ::getgrnam("scanner")) return g->gr_gid;
  const std::string copy = dir + "/group";
  std::string groups = Slurp("/etc/group");
  if (!groups.empty() && groups.back() != '\n') groups += '\n';
  std::ofstream(copy) << groups << "scanner:x:4242:\n";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
    return std::nullopt;
  return 4242;
}

// Registers the scanner library and scans one duplex sheet from usbscan0 of the system
// folder `folder` into `out`, as root; the tool's exit status and its errors.
std::pair<int, std::string> Scan(const std::string& dir, const std::string& folder, const std::string& out) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env = {"FENRO_REGISTRY=" + dir + "/scan-registry.sqlite", "FENRO_GLOBAL_DIR=" + dir + "/global",
                                  "FENRO_DEVICE_DIR=" + dir + "/user-devices", "FENRO_SYSTEM_DEVICE_DIR=" + folder,
                                  "TMPDIR=" + dir, "FENRO_TIME_SCALE=3",
                                  std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                                      "detect_leaks=0"};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  auto run = [&](std::vector<std::string> args, const std::string& tag) -> std::pair<int, std::string> {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err = dir + "/" + tag + ".err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    const int rc = fenro_test::Reap(pid, 60000);
    return {rc, Slurp(err)};
  };
  auto reg = run({FENRO_SCAN_TOOL, "--register", FENRO_SCANIF_LIBRARY}, "register");
  if (reg.first != 0) return reg;
  return run({FENRO_SCAN_TOOL, "--quiet", "--output", out, "--duplex", "--sheets", "1", "--resolution", "100",
              "--area", "0,0,600,600"},
             "scan");
}

size_t FileCount(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

TEST(UsbBrokerService, TheUnitsConfinementStillServesBothScannersWithTheirSocketsForGroupScanner) {
  if (::geteuid() != 0) GTEST_SKIP() << "the unit runs the broker as root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to apply the unit's capability bound";
  const std::map<std::string, std::string> unit = UnitSettings();
  ASSERT_TRUE(unit.count("ExecStart")) << FENRO_USBSCAN_UNIT;
  const std::string dir = fenro_test::MakeTempDir("usbscan-service");
  const auto scanner = ScannerGroup(dir);
  if (!scanner) GTEST_SKIP() << "no scanner group, and none can be made for the test";

  // The runtime folder under one that everyone may pass through, as /run is.
  std::string top = "/tmp/fenro-service-XXXXXX";
  ASSERT_NE(::mkdtemp(top.data()), nullptr);
  struct Remove {
    std::string dirs;
    ~Remove() { (void)!std::system(("rm -rf " + dirs).c_str()); }
  } remove{"'" + dir + "' '" + top + "'"};
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  const std::string folder = top + "/fenro";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);

  // Root's registry in its home, listing a second model.
  const std::string home = dir + "/root-home";
  const std::string registry = home + "/registry.sqlite";
  ASSERT_TRUE(fenro_test::MakeDirs(home));
  {
    fenro_test::EnvGuard guard("FENRO_REGISTRY", registry);
    platform::SetRegistryPath(nullptr);
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Corvane\\Orvella\\Fenro\\UsbScan", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              0);
    const char ids[] = "f3ed:0a03\0";
    ASSERT_EQ(RegSetValueExA(h, "DeviceIds", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ids), sizeof ids), 0);
    RegCloseKey(h);
    platform::SetRegistryPath(nullptr);
  }

  EmulatedScanner emu;
  EmulatedScanner other(emu, 2);
  std::vector<fenro::sim::Sheet> sheets(1);
  sheets[0].seed = 1;
  sheets[0].document = true;
  emu.engine().Stream().LoadSheets(sheets);
  emu.Plug();
  other.Plug(Shape::kScanner, 0x0A03);
  std::vector<std::string> env = emu.Environment();
  env.insert(env.end(), {"FENRO_TIME_SCALE=1", "FENRO_REGISTRY=" + registry});
  const std::string emulation = env[0].substr(env[0].find('=') + 1);
  {
    ConfinedBroker broker(unit, env, folder, emulation, home, dir);
    ASSERT_TRUE(fenro_test::WaitForSocket(folder + "/usbscan0")) << broker.Log();
    ASSERT_TRUE(fenro_test::WaitForSocket(folder + "/usbscan1")) << broker.Log();

    // The confinement is in force: nothing but the unit's capabilities, no new privileges,
    // the unit's umask and descriptor limit, a file system it cannot write outside its folder.
    const std::string pid = std::to_string(broker.pid());
    EXPECT_EQ(Status(broker.pid(), "NoNewPrivs"), "1");
    const std::string caps = CapabilityMask(unit.at("CapabilityBoundingSet"));
    ASSERT_FALSE(caps.empty()) << unit.at("CapabilityBoundingSet");
    EXPECT_EQ(Status(broker.pid(), "CapBnd"), caps);
    EXPECT_EQ(Status(broker.pid(), "CapEff"), caps);
    EXPECT_EQ(Status(broker.pid(), "Umask"), unit.at("UMask"));
    EXPECT_NE(Slurp("/proc/" + pid + "/limits").find("Max open files            " + unit.at("LimitNOFILE")),
              std::string::npos);
    const std::string probe = "/proc/" + pid + "/root" + dir + "/probe";
    EXPECT_NE(::mkdir(probe.c_str(), 0700), 0);
    EXPECT_EQ(errno, EROFS);

    // The sockets are the scanner group's, and a member gets each device, the one the
    // registry lists too.
    for (const char* name : {"usbscan0", "usbscan1"}) {
      struct stat st {};
      ASSERT_EQ(::stat((folder + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_gid, *scanner) << name;
      EXPECT_EQ(st.st_mode & 0777, 0660u) << name;
    }
    EXPECT_EQ(ProductAsScannerMember(folder + "/usbscan0", *scanner), 0x0A01);
    EXPECT_EQ(ProductAsScannerMember(folder + "/usbscan1", *scanner), 0x0A03);

    // A job through it: bulk reads and writes, interrupt waits.
    const auto scan = Scan(dir, folder, dir + "/scans");
    EXPECT_EQ(scan.first, 0) << scan.second;
    EXPECT_EQ(FileCount(dir + "/scans"), 2u);

    // An unplug and a replug come through hot-plug.
    other.Unplug();
    for (int waited = 0; waited < 10000 && ::access((folder + "/usbscan1").c_str(), F_OK) == 0; waited += 5)
      ::usleep(5000);
    EXPECT_NE(::access((folder + "/usbscan1").c_str(), F_OK), 0) << broker.Log();
    other.Plug(Shape::kScanner, 0x0A03);
    ASSERT_TRUE(fenro_test::WaitForSocket(folder + "/usbscan1")) << broker.Log();
    EXPECT_EQ(ProductAsScannerMember(folder + "/usbscan1", *scanner), 0x0A03);

    EXPECT_EQ(broker.Stop(), 0) << broker.Log();
    EXPECT_EQ(broker.Log().find("refused"), std::string::npos) << broker.Log();
  }
}

}  // namespace
