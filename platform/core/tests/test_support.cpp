#include "test_support.h"

#include <sys/stat.h>

#include <cstring>

namespace fenro_test {

std::string MakeTempDir(const char* tag) {
  const char* base = std::getenv("FENRO_TEST_TMP");
  std::string root = base && *base ? base : "/tmp";
  ::mkdir(root.c_str(), 0700);
  std::string tmpl = root + "/" + tag + "-XXXXXX";
  std::string buf = tmpl;
  if (::mkdtemp(buf.data()) == nullptr) return root;
  return buf;
}

}  // namespace fenro_test
