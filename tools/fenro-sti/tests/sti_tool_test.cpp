// fenro-sti as a user runs it: its options, and a run on the simulated device with the driver
// and a scripted scanner class, events printed as the driver reports them, a clean stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "scanner_interface/scanif_interfaces.h"
#include "simulator/test_device.h"

namespace {

// Creates a fresh private folder under FENRO_TEST_TMP, or under /tmp when that is unset or empty.
// The base folder may exist already, so the result of its mkdir is ignored; a base that cannot be
// used makes mkdtemp fail and aborts the run.
std::string NewTempDir() {
  const char* t = std::getenv("FENRO_TEST_TMP");
  std::string base = (t && *t) ? t : "/tmp";
  ::mkdir(base.c_str(), 0700);
  std::string tmpl = base + "/stitool.XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable copy. Copying the string's
  // range leaves out its terminator, which is added by hand.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  return buf.data();
}

// The tool running with its output on a pipe.
class Tool {
 public:
  // With `errFile`, standard error goes there.
  explicit Tool(const std::vector<std::string>& args, const std::string& errFile = "") {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    m_pid = ::fork();
    if (m_pid == 0) {
      if (!errFile.empty()) {
        const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (e >= 0) ::dup2(e, 2);
      }
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // The pointers refer to the strings in args, which stay alive until execv replaces the
      // process. The list starts with the program's own path and must end with a null pointer.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(FENRO_STI_TOOL));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(FENRO_STI_TOOL, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Only the read end is kept. With the parent's write end closed, a read reports the end of
    // output as soon as the tool exits, rather than waiting out the bound in Line.
    m_out = out[0];
  }
  // Kills and reaps a tool that nobody waited for, so a failed assertion leaves no process behind.
  // After Wait the pid is -1 and only the pipe is closed.
  ~Tool() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_out);
  }
  // The next line of output; empty when none came within a few seconds or the output ended.
  std::string Line() {
    for (;;) {
      // Buffered lines are handed out before the pipe is read again, because one read may bring
      // several. If "a\nb" arrives, this call returns "a" and "b" stays buffered until its newline
      // comes.
      const size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return line;
      }
      pollfd p{m_out, POLLIN, 0};
      // The bound of 10 seconds holds for each wait, not for the whole line. A closed pipe also
      // ends the wait, and the read below then returns 0.
      if (::poll(&p, 1, 10000) != 1) return {};
      char buf[256];
      const ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) return {};
      m_buffer.append(buf, static_cast<size_t>(n));
    }
  }
  // Joins lines until Line returns an empty string, which stands for a blank line as well as for
  // the end of output or a timeout.
  std::string Rest() {
    std::string all;
    for (std::string l = Line(); !l.empty(); l = Line()) all += l + "\n";
    return all;
  }
  void Signal(int sig) { ::kill(m_pid, sig); }
  // Blocks until the tool exits and returns its exit code, or -1 if a signal ended it. Clearing
  // the pid keeps the destructor from killing a process that has since been given the same number.
  int Wait() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  // Bytes read from the pipe but not yet returned by Line.
  std::string m_buffer;
};

// Gives each test its own registry, pipe, global and temporary folders through the environment.
// Forked tools inherit it, so the values a test writes with Set are the ones the tool reads;
// variables must therefore be set before a Tool is constructed.
class StiTool : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = NewTempDir();
    ::setenv("FENRO_REGISTRY", (m_dir + "/registry.sqlite").c_str(), 1);
    ::setenv("FENRO_PIPE_DIR", (m_dir + "/pipe").c_str(), 1);
    ::setenv("FENRO_GLOBAL_DIR", (m_dir + "/global").c_str(), 1);
    ::setenv("TMPDIR", m_dir.c_str(), 1);
    ::setenv("FENRO_TIME_SCALE", "0.01", 1);
    platform::SetRegistryPath(nullptr);
  }
  void TearDown() override {
    platform::SetRegistryPath(nullptr);
    const std::string cmd = "rm -rf '" + m_dir + "'";
    // The result is looked at but not acted on: a folder that cannot be removed does not fail the
    // test.
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  // Writes a text value, creating the key if needed. A null name writes the key's default value,
  // where InprocServer32 holds the library path. The size includes the terminating null, so
  // "Q520RX" is stored as 7 bytes.
  static void Set(HKEY root, const std::string& key, const char* name, const std::string& text) {
    HKEY h = nullptr;
    // A failed ASSERT returns from this helper only: the test is marked as failed but runs on.
    ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
    RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(h);
  }
  // The number overload. A literal 0 comes here too, since an integer conversion is preferred to
  // constructing a string from a null pointer.
  static void Set(HKEY root, const std::string& key, const char* name, DWORD v) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
    RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    RegCloseKey(h);
  }
  std::string m_dir;
};

TEST_F(StiTool, HelpListsEveryOptionAndWrongOptionsAreRefused) {
  {
    Tool tool({"--help"});
    // The output is drained before Wait, since a tool blocked on a full pipe would never exit.
    const std::string text = tool.Rest();
    EXPECT_EQ(tool.Wait(), 0);
    for (const char* option : {"--clsid", "--device-key", "--port", "--poll", "--events", "--escape", "--help"})
      EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  // An unknown option, a missing value, a zero interval, a count that is no number, a malformed
  // class identifier and a 300-character port name must all end with status 2.
  const std::vector<std::vector<std::string>> wrong = {
      {"--bogus"}, {"--poll"}, {"--poll", "0"}, {"--events", "x"}, {"--clsid", "{nope}"}, {"--port", std::string(300, 'p')}};
  for (const auto& args : wrong) {
    Tool tool(args);
    EXPECT_EQ(tool.Wait(), 2) << args[0];
  }
  // The option is well formed but its key does not exist, which gives status 1 rather than the 2
  // for wrong usage.
  Tool missing({"--device-key", "SYSTEM\\NoSuchDevice"});
  EXPECT_EQ(missing.Wait(), 1);
}

TEST_F(StiTool, ARunPrintsEachEventAndStopsCleanlyOnSigterm) {
  // Declared before the tools, so it is destroyed after them and the device outlives both runs.
  fenro::sim::TestDevice device("usbscan0");
  HMODULE driver = LoadLibraryA(FENRO_STIUSD_LIBRARY);
  ASSERT_NE(driver, nullptr);
  // Registration runs in this process, and the tool finds its result through the registry they
  // share.
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(driver, "DllRegisterServer"));
  ASSERT_EQ(reg(), S_OK);
  // The scripted scanner class is registered by hand under this identifier, and FenroCLSID below
  // names the same one, so the two must agree.
  const std::string fake = "{6B1D2E40-3C55-4F0A-9E21-7A8B9C0D1E2F}";
  Set(HKEY_CLASSES_ROOT, "CLSID\\" + fake + "\\InprocServer32", nullptr, FENRO_FAKE_SCANNER_LIBRARY);
  const std::string key = "SYSTEM\\CurrentControlSet\\Control\\Class\\Image\\0003";
  Set(HKEY_LOCAL_MACHINE, key + "\\DeviceData", "FenroCLSID", fake);
  Set(HKEY_LOCAL_MACHINE, key + "\\DeviceData", "FenroIOType", 1);
  Set(HKEY_LOCAL_MACHINE, key + "\\DeviceData", "ModelString", "Q520RX");
  // Index is matched with the first byte of the interrupt data: the report starting with 1 gives
  // the Copy identifier, the one starting with 0 the Scan identifier.
  Set(HKEY_LOCAL_MACHINE, key + "\\Events\\Scan", "Index", 0);
  Set(HKEY_LOCAL_MACHINE, key + "\\Events\\Scan", "GUID", "{11111111-0000-0000-0000-000000000000}");
  Set(HKEY_LOCAL_MACHINE, key + "\\Events\\Copy", "Index", 1);
  Set(HKEY_LOCAL_MACHINE, key + "\\Events\\Copy", "GUID", "{22222222-0000-0000-0000-000000000000}");

  Tool tool({"--device-key", key});
  EXPECT_EQ(tool.Line(), "initialized {9155B244-06F5-4636-B897-91E960118AC5} on \\\\.\\usbscan0: 0x00000000");
  EXPECT_EQ(tool.Line(), "capabilities: version 2, generic 0x0");
  ASSERT_TRUE(device.device().QueueInterrupt({1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tool.Line(), "event {22222222-0000-0000-0000-000000000000}");
  // Armed again after the event.
  ASSERT_TRUE(device.device().QueueInterrupt({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tool.Line(), "event {11111111-0000-0000-0000-000000000000}");
  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.Line(), "stopped");
  EXPECT_EQ(tool.Wait(), 0);

  // Polling instead: the held button is found by the status query, and the run ends after
  // the events asked for.
  ::setenv("FENRO_FAKE_SCANNER_BUTTONS", "0,1", 1);
  // The fork in the constructor copies the environment, so the variable can be unset right
  // afterwards without affecting this run. With --events 1 the tool stops by itself and no signal
  // is sent.
  Tool poller({"--device-key", key, "--poll", "100", "--events", "1", "--escape"});
  ::unsetenv("FENRO_FAKE_SCANNER_BUTTONS");
  EXPECT_EQ(poller.Line(), "initialized {9155B244-06F5-4636-B897-91E960118AC5} on \\\\.\\usbscan0: 0x00000000");
  EXPECT_EQ(poller.Line(), "capabilities: version 2, generic 0x0");
  // A failed escape is printed and does not end the run: the event still follows.
  EXPECT_EQ(poller.Line(), "escape: 0x80040154");  // no scan manager installed
  EXPECT_EQ(poller.Line(), "event {22222222-0000-0000-0000-000000000000}");
  EXPECT_EQ(poller.Line(), "stopped");
  EXPECT_EQ(poller.Wait(), 0);
  FreeLibrary(driver);
}

// The scanner daemon serving usbscan0 in dir, until Stop.
class Daemon {
 public:
  explicit Daemon(const std::string& dir) {
    m_pid = ::fork();
    if (m_pid == 0) {
      // Only standard output is discarded; the daemon's errors still show in the test's output.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 1);
      ::execl(FENRO_SCANNER_SIM, FENRO_SCANNER_SIM, "--dir", dir.c_str(), "--quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string socket = dir + "/usbscan0";
    struct stat st {};
    // Polls every millisecond, for about 10 seconds at least, until the socket's name exists. The
    // constructor returns even if it never appears, and the test's own expectations then fail.
    for (int i = 0; i < 10000 && ::lstat(socket.c_str(), &st) != 0; ++i) ::usleep(1000);
  }
  ~Daemon() { Stop(); }
  // SIGTERM: the daemon takes its socket away.
  int Stop() {
    // Makes a second call harmless: after an explicit Stop the destructor finds no process and
    // sends no signal.
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
};

// A scanner in the system folder, with no device folder of the user's, is seen going and
// coming back at once: the stand-in's clock runs a hundred times slow, so its look once a
// second and the driver's own attempts at the port would take minutes.
TEST_F(StiTool, AScannerInTheSystemFolderIsSeenGoingAndBackAtOnce) {
  HMODULE driver = LoadLibraryA(FENRO_STIUSD_LIBRARY);
  ASSERT_NE(driver, nullptr);
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(driver, "DllRegisterServer"));
  ASSERT_EQ(reg(), S_OK);
  const std::string fake = "{6B1D2E40-3C55-4F0A-9E21-7A8B9C0D1E2F}";
  Set(HKEY_CLASSES_ROOT, "CLSID\\" + fake + "\\InprocServer32", nullptr, FENRO_FAKE_SCANNER_LIBRARY);
  const std::string key = "SYSTEM\\CurrentControlSet\\Control\\Class\\Image\\0005";
  Set(HKEY_LOCAL_MACHINE, key + "\\DeviceData", "FenroCLSID", fake);
  Set(HKEY_LOCAL_MACHINE, key + "\\DeviceData", "FenroIOType", 1);
  // The daemon's socket goes here, while FENRO_DEVICE_DIR names a folder that is never created, so
  // the scanner can be found only through the system folder.
  const std::string system = m_dir + "/system";
  ASSERT_EQ(::mkdir(system.c_str(), 0700), 0);
  ::setenv("FENRO_SYSTEM_DEVICE_DIR", system.c_str(), 1);
  ::setenv("FENRO_DEVICE_DIR", (m_dir + "/none").c_str(), 1);
  auto daemon = std::make_unique<Daemon>(system);
  ::setenv("FENRO_TIME_SCALE", "100", 1);
  // Only the tool inherits the scale of 100: the first daemon was forked before it was set, and
  // the later ones start after it is back at 0.01.
  Tool tool({"--device-key", key});
  ::setenv("FENRO_TIME_SCALE", "0.01", 1);
  const std::string port = "\\\\.\\usbscan0";
  EXPECT_EQ(tool.Line(), "initialized {9155B244-06F5-4636-B897-91E960118AC5} on " + port + ": 0x00000000");
  EXPECT_EQ(tool.Line(), "capabilities: version 2, generic 0x0");
  // The second round shows that the tool still watches for the device after it has been lost and
  // found once.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(daemon->Stop(), 0);
    EXPECT_EQ(tool.Line(), "device " + port + " gone: releasing the driver");
    EXPECT_EQ(tool.Line(), "driver released; waiting for " + port);
    // The new daemon is constructed before the old object is destroyed. That works because the old
    // one was stopped above, so its destructor does not touch the new socket.
    daemon = std::make_unique<Daemon>(system);
    EXPECT_EQ(tool.Line(), "device " + port + " is back");
    EXPECT_EQ(tool.Line(), "initialized {9155B244-06F5-4636-B897-91E960118AC5} on " + port + ": 0x00000000");
    EXPECT_EQ(tool.Line(), "capabilities: version 2, generic 0x0");
  }
  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.Line(), "stopped");
  EXPECT_EQ(tool.Wait(), 0);
  ::unsetenv("FENRO_SYSTEM_DEVICE_DIR");
  ::unsetenv("FENRO_DEVICE_DIR");
  FreeLibrary(driver);
}

// Why it cannot start, case by case: each a command, a piece of its message and its status.
TEST_F(StiTool, StartUpErrorsSayWhy) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Control\\Class\\Image\\0004";
  const std::string err = m_dir + "/err.txt";
  auto registerLibrary = [](const char* path) {
    HMODULE lib = LoadLibraryA(path);
    ASSERT_NE(lib, nullptr) << path;
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(lib, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
  };
  // These live outside the cases because the lock must still be held when the tool starts, after
  // the case's own step has returned.
  std::unique_ptr<fenro::sim::TestDevice> device;
  IScanner* holder = nullptr;
  DWORD holderSession = 0;
  // One start of the tool: before prepares the state, then the tool runs with args and must end
  // with status and say message.
  struct Case {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> args;
    int status;
    std::string message;  // on stderr, or stdout for status 0
  };
  // The order matters, since each step builds on the state left by those before it. The key is
  // missing, then present without a driver, then the driver, the scanner class and the device are
  // added in turn, so each run gets one check further.
  const std::vector<Case> cases = {
      {"the version", [] {}, {"--version"}, 0, "fenro-sti 0."},
      {"no device key", [] {}, {"--device-key", key}, 1, "no device key HKLM\\" + key},
      {"the driver not registered",
       [&] { Set(HKEY_LOCAL_MACHINE, key + "\\DeviceData", "FenroCLSID", "{8AA2A8A0-E89C-4774-B132-451D4D3915FC}"); },
       {"--device-key", key}, 1, "cannot create the driver {9155B244-06F5-4636-B897-91E960118AC5}: 0x80040154: it is not registered"},
      {"the scanner object not registered", [&] { registerLibrary(FENRO_STIUSD_LIBRARY); }, {"--device-key", key}, 1,
       "the scanner object's class {8AA2A8A0-E89C-4774-B132-451D4D3915FC} is not registered"},
      {"no device", [&] { registerLibrary(FENRO_SCANIF_LIBRARY); }, {"--device-key", key}, 1,
       "the device \\\\.\\usbscan0 is not there"},
      {"the scanner in use",
       [&] {
         device = std::make_unique<fenro::sim::TestDevice>("usbscan0");
         ASSERT_EQ(CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                    reinterpret_cast<void**>(&holder)),
                   S_OK);
         // A writable array of 16-bit characters, hence the u prefix on the literal.
         WCHAR name[] = u"\\\\.\\usbscan0";
         DWORD e = 0;
         ASSERT_EQ(holder->OpenScannerSession(name, 0, &holderSession, &e), S_OK);
         ASSERT_EQ(holder->LockScanner(holderSession, 1, 1000, &e), S_OK);
       },
       {"--device-key", key}, 1, "the scanner is in use by another program"},
      {"the shared lock folder refused",
       [&] {
         const std::string locks = m_dir + "/not-sticky";
         ASSERT_EQ(::mkdir(locks.c_str(), 0777), 0);
         // The mode given to mkdir is cut by the umask, so chmod sets exactly 0777: writable by
         // everyone and without the sticky bit, which is what the message names.
         ASSERT_EQ(::chmod(locks.c_str(), 0777), 0);
         ::setenv("FENRO_GLOBAL_DIR", locks.c_str(), 1);
       },
       {"--device-key", key}, 1,
       "the scanner lock cannot be made: the shared lock folder \"" + m_dir + "/not-sticky\" is not used: not sticky"},
  };
  // COM must be initialized in this process before the in-use case creates its scanner object.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    Tool tool(c.args, err);
    const std::string out = tool.Rest();
    EXPECT_EQ(tool.Wait(), c.status);
    // The tool truncates this file at each start, so it holds only the current case's errors. It
    // is read after Wait, when everything has been written.
    std::ifstream in(err);
    std::stringstream said;
    said << in.rdbuf();
    EXPECT_NE((c.status == 0 ? out : said.str()).find(c.message), std::string::npos) << out << said.str();
  }
  // Null when the in-use case never got its object. The lock, session and object are given up in
  // that order, before the device goes away and before COM is shut down.
  if (holder != nullptr) {
    DWORD e = 0;
    holder->UnlockScanner(holderSession, &e);
    holder->CloseScannerSession(holderSession, &e);
    holder->Release();
  }
  device.reset();
  CoUninitialize();
}

}  // namespace
