/*
 * Checks path helpers of two kinds: the join and the name rules are expected to work on text
 * alone, while the existence check is run against real files and links in a temporary directory.
 * Tables pair each input with its answers, and the rules share one table so that a text's results
 * can be compared side by side.
 */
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

  // A link counts as what it leads to: "link" reaches a file and exists, while "dangling" does
  // not, although the link itself is there.
  EXPECT_TRUE(paths::path_exists((dir / "file").string()));
  EXPECT_TRUE(paths::path_exists((dir / "link").string()));
  EXPECT_TRUE(paths::path_exists(dir.path().string()));
  EXPECT_FALSE(paths::path_exists((dir / "dangling").string()));
  EXPECT_FALSE(paths::path_exists((dir / "missing").string()));
  // The length of 6 keeps the NUL and the "x". Cut at the NUL, the name would be "/tmp", an
  // existing directory, and the answer wrongly true.
  EXPECT_FALSE(paths::path_exists(std::string("/tmp\0x", 6)));
  // A name of 5000 characters makes the lookup itself fail, which must also read as false and not
  // as an exception.
  EXPECT_FALSE(paths::path_exists("/" + std::string(5000, 'a')));
}

TEST(PathRules, PlainNamesAndContainmentByText) {
  struct Case {
    const char* text;
    bool plain_name, plain_absolute, inside_mnt_svm1, stays_below;
  };
  const Case cases[] = {
      {"svm1", true, false, true, true},
      {"a.xml", true, false, true, true},
      {"..a", true, false, true, true},  // only ".." itself is the parent
      {"", false, false, false, true},
      {".", false, false, false, true},
      {"..", false, false, false, false},
      {"a/b", false, false, true, true},
      {"./a//b/", false, false, true, true},
      {"a/../b", false, false, false, false},  // a link at "a" would decide where it leads
      {"a\nb", false, false, false, false},
      {"a\x7f", false, false, false, false},
      {"/", false, false, false, true},
      {"/srv/svm1", false, true, false, true},
      {"/srv/svm1/", false, true, false, true},
      {"/srv//svm1", false, false, false, true},
      {"/srv/./svm1", false, false, false, true},
      {"/srv/../etc", false, false, false, false},
      {"/mnt/svm1", false, true, false, true},  // the mount point itself
      {"/mnt/svm1/a.xml", false, true, true, true},
      {"/mnt//svm1/./a.xml", false, false, true, true},
      {"/mnt/svm10/a.xml", false, true, false, true},
      {"/mnt/svm1/../svm2/a.xml", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::is_plain_name(c.text), c.plain_name);
    EXPECT_EQ(paths::is_plain_absolute(c.text), c.plain_absolute);
    EXPECT_EQ(paths::is_inside("/mnt/svm1", c.text), c.inside_mnt_svm1);
    EXPECT_EQ(paths::stays_below(c.text), c.stays_below);
  }
  // These stand outside the table because its const char* texts would end at the NUL, leaving a
  // plain "a".
  EXPECT_FALSE(paths::is_plain_name(std::string("a\0b", 3)));
  EXPECT_FALSE(paths::is_inside("/mnt/svm1", std::string("a\0b", 3)));
}
