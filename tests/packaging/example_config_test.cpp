// The example configuration that the package installs, read by the service's own reader: once
// copied to config.json it must load as written, not through the fallback.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/log.h"
#include "config/config.h"
#include "support/build_paths.h"
#include "support/support.h"

using namespace testing_support;

TEST(ExampleConfig, LoadsAsWrittenWithUsableEntries) {
  TempDir dir;
  fs::copy_file(fs::path(testing_support::source_dir()) / "packaging" / "config.json.example",
                dir / "config.json");
  ScopedCwd cwd(dir.path());
  logging::ScopedSink sink;

  auto file = config::load_config();
  EXPECT_TRUE(sink.messages(logging::Level::error).empty());
  EXPECT_TRUE(file.contains("_comment"));  // the file itself, not the fallback

  // Every member of "database" goes to libpq as a connection parameter: a stray one (a
  // comment, say) would make every connection fail.
  const std::set<std::string> libpq_keys = {"host", "port", "database", "user", "password"};
  auto db = config::get_db_params();
  for (const auto& [key, value] : db.items()) {
    EXPECT_TRUE(libpq_keys.count(key)) << "database member \"" << key << "\"";
  }

  auto svms = config::load_svm_config();
  ASSERT_TRUE(svms.is_array());
  ASSERT_FALSE(svms.empty());
  for (const auto& entry : svms) {
    for (const char* key : {"auditlog_svm", "auditlog_mount", "auditlog_log"}) {
      ASSERT_TRUE(entry.contains(key)) << key;
      EXPECT_TRUE(entry[key].is_string() && !config::is_empty(entry[key])) << key;
    }
  }
}
