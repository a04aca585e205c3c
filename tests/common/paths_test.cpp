#include "common/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/support.h"

using namespace testing_support;

TEST(PathJoin, JoinsOrKeepsAbsolute) {
  struct Case {
    const char* dir;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/mnt", "svm1", "/mnt/svm1"},
      {"/mnt/", "svm1", "/mnt/svm1"},        // no second slash
      {"/mnt", "/srv/audit", "/srv/audit"},  // an absolute path wins
      {"/mnt/svm1", "logs/a.xml", "/mnt/svm1/logs/a.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.path);
    EXPECT_EQ(paths::path_join(c.dir, c.path), c.want);
  }
}

TEST(PathExists, FollowsLinksAndNeverFails) {
  TempDir dir;
  write_file(dir / "file", "x");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);

  EXPECT_TRUE(paths::path_exists((dir / "file").string()));
  EXPECT_TRUE(paths::path_exists((dir / "link").string()));
  EXPECT_TRUE(paths::path_exists(dir.path().string()));
  EXPECT_FALSE(paths::path_exists((dir / "dangling").string()));
  EXPECT_FALSE(paths::path_exists((dir / "missing").string()));
  EXPECT_FALSE(paths::path_exists(std::string("/tmp\0x", 6)));
  EXPECT_FALSE(paths::path_exists("/" + std::string(5000, 'a')));
}
