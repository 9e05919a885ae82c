/*
 * Tests named shared memory sections: their zeroed start, sharing within and between processes,
 * separation by name, and file mode. Sections are opened by name and size, used through their data
 * pointer, closed, and then unlinked, because closing does not remove the name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/shm.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "test_support/fenro_test.h"

namespace {

// The process id keeps test runs that overlap from meeting in the same section.
std::string UniqueName(const char* tag) { return std::string("FenroLog/") + tag + "/" + std::to_string(GetCurrentProcessId()); }

TEST(SharedSectionTest, StartsZeroedAndIsSharedWithAnotherProcess) {
  std::string name = UniqueName("shared");
  platform::SharedSection* s = platform::OpenSharedSection(name.c_str(), 8);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->size, 8u);
  const auto* bytes = static_cast<const unsigned char*>(s->data);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], 0) << i;
  auto* word = static_cast<LONG*>(s->data);
  InterlockedExchange(word, 40);
  // The helper opens the section by the same name and adds 2 to the 40 stored above, so both it
  // and this process must read 42.
  fenro_test::Child child({FENRO_CORE_HELPER, "shm", name, "2"});
  EXPECT_EQ(child.ReadLine(), "42");
  EXPECT_EQ(child.Wait(), 0);
  // Adding 0 is an atomic read.
  EXPECT_EQ(InterlockedExchangeAdd(word, 0), 42);
  // A second opening in this process sees the same bytes.
  platform::SharedSection* again = platform::OpenSharedSection(name.c_str(), 8);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*static_cast<LONG*>(again->data), 42);
  platform::CloseSharedSection(again);
  platform::CloseSharedSection(s);
  EXPECT_TRUE(platform::UnlinkSharedSection(name.c_str()));
}

TEST(SharedSectionTest, DifferentNamesAreDifferentSections) {
  std::string a = UniqueName("a"), b = UniqueName("b");
  platform::SharedSection* sa = platform::OpenSharedSection(a.c_str(), 8);
  platform::SharedSection* sb = platform::OpenSharedSection(b.c_str(), 8);
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  *static_cast<LONG*>(sa->data) = 5;
  EXPECT_EQ(*static_cast<LONG*>(sb->data), 0);
  platform::CloseSharedSection(sa);
  platform::CloseSharedSection(sb);
  platform::UnlinkSharedSection(a.c_str());
  platform::UnlinkSharedSection(b.c_str());
}

// Slashes in the name appear as %2f in the object's file name, which keeps it a single entry
// directly under /dev/shm. The user id is part of that name, and mode 0600 shuts out other users.
TEST(SharedSectionTest, ObjectIsPrivateToTheUser) {
  std::string name = UniqueName("mode");
  platform::SharedSection* s = platform::OpenSharedSection(name.c_str(), 8);
  ASSERT_NE(s, nullptr);
  // The object lives under /dev/shm by its encoded name; find it and check its mode.
  std::string path = "/dev/shm/fenro-" + std::to_string(geteuid()) + "-FenroLog%2fmode%2f" +
                     std::to_string(GetCurrentProcessId());
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  platform::CloseSharedSection(s);
  platform::UnlinkSharedSection(name.c_str());
  // An empty name and a zero size are both refused.
  EXPECT_EQ(platform::OpenSharedSection("", 8), nullptr);
  EXPECT_EQ(platform::OpenSharedSection("x", 0), nullptr);
}

}  // namespace
