/*
 * Gives the tests temporary folders and a child process driven by lines of text. Child joins two
 * pipes to the standard input and output of the program it starts; ReadLine and WriteLine use
 * them, and Wait or Kill collects the process.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace fenro_test {

std::string MakeTempDir(const char* tag) {
  const char* base = std::getenv("FENRO_TEST_TMP");
  std::string root = base && *base ? base : "/tmp";
  ::mkdir(root.c_str(), 0700);
  std::string tmpl = root + "/" + tag + "-XXXXXX";
  std::string buf = tmpl;
  // mkdtemp replaces the X characters in place. If it fails, the root folder itself is returned.
  if (::mkdtemp(buf.data()) == nullptr) return root;
  return buf;
}

}  // namespace fenro_test

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fenro_test {

Child::Child(const std::vector<std::string>& argv) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. The copies made by dup2 on 0 and
  // 1 stay open.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  // The child's ends are closed next, so that ReadLine can see end of file once the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  pid_ = pid;
}

Child::~Child() {
  if (pid_ > 0) Kill(SIGKILL);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::string Child::ReadLine() {
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // At end of file or on an error, an unfinished last line is returned, or an empty string.
    if (n <= 0) {
      std::string rest = std::move(buffered_);
      buffered_.clear();
      return rest;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void Child::WriteLine(const std::string& line) {
  std::string s = line + "\n";
  if (::write(in_, s.data(), s.size()) < 0) {
  }
}

void Child::Kill(int sig) {
  // Without this check a pid_ of -1 would make kill signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  Wait();
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Marks the child as collected, so later calls cannot touch a reused process id. A second Wait
  // returns -1, as does a child ended by a signal.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace fenro_test
