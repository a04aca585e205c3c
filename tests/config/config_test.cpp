#include "config/config.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "support/support.h"

using namespace testing_support;
using config::Json;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  logging::ScopedSink log_;

  void write_config(const std::string& text) { write_file(dir_ / "config.json", text); }
};

}  // namespace

TEST_F(ConfigTest, MissingOrBrokenFileGivesFallbackAndError) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"missing", std::nullopt},
      {"broken", std::string("{\"svms\": [")},
      {"not json", std::string("hello")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(dir_ / "config.json");
    if (text) write_config(*text);
    log_.clear();
    EXPECT_EQ(config::load_config(), Json::parse(R"({"database": {}, "svms": []})"));
    auto errors = log_.messages(logging::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error loading config file: ", 0), 0u) << errors[0];
  }
}

TEST_F(ConfigTest, ParseErrorDoesNotEchoThePassword) {
  write_config(R"({"database": {"password": "s3cret-pw)");
  config::load_config();
  auto errors = log_.messages(logging::Level::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].find("s3cret"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("line 1"), std::string::npos) << errors[0];
}

TEST_F(ConfigTest, DatabaseParametersWithDefaults) {
  struct Case {
    const char* file;
    const char* want;  // the parameters, as JSON
  };
  const Case cases[] = {
      {R"({})", R"({"host":"127.0.0.1","database":"ntap_logs","user":"postgres","port":"5432"})"},
      {R"({"database": {}})",
       R"({"host":"127.0.0.1","database":"ntap_logs","user":"postgres","port":"5432"})"},
      {R"({"database": {"host": "", "port": 0, "user": null, "database": false, "password": ""}})",
       R"({"host":"127.0.0.1","port":"5432","user":"postgres","database":"ntap_logs"})"},
      {R"({"database": {"port": "", "password": "pw", "connect_timeout": 3}})",
       R"({"port":"5432","password":"pw","connect_timeout":3,"host":"127.0.0.1","database":"ntap_logs","user":"postgres"})"},
      {R"({"database": {"port": 6543, "host": "db", "database": "audit", "user": "u"}})",
       R"({"port":6543,"host":"db","database":"audit","user":"u"})"},
      {R"({"database": {"port": 0.0}})",
       R"({"port":"5432","host":"127.0.0.1","database":"ntap_logs","user":"postgres"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_config(c.file);
    Json got = config::get_db_params();
    EXPECT_EQ(got.dump(), Json::parse(c.want).dump());
  }
}

TEST_F(ConfigTest, NullOrNonObjectDatabaseFails) {
  for (const char* file : {R"({"database": null})", R"({"database": "db"})", R"([1, 2])"}) {
    SCOPED_TRACE(file);
    write_config(file);
    EXPECT_THROW(config::get_db_params(), std::exception);
  }
}

TEST_F(ConfigTest, SvmListAsWritten) {
  write_config(R"({"svms": [{"auditlog_svm": "s1", "auditlog_mount": "h:/x", "z": 1, "a": 2}]})");
  Json svms = config::load_svm_config();
  ASSERT_EQ(svms.size(), 1u);
  EXPECT_EQ(config::render_entry(svms[0]),
            R"({"auditlog_svm":"s1","auditlog_mount":"h:/x","z":1,"a":2})");

  write_config(R"({"database": {}})");
  EXPECT_EQ(config::load_svm_config(), Json::array());
  write_config(R"({"svms": "text"})");
  EXPECT_EQ(config::load_svm_config(), Json("text"));
  write_config(R"("top")");
  EXPECT_THROW(config::load_svm_config(), std::exception);
}

TEST_F(ConfigTest, ReadAfreshAtEveryCall) {
  write_config(R"({"database": {"host": "one"}})");
  EXPECT_EQ(config::get_db_params()["host"], "one");
  write_config(R"({"database": {"host": "two"}})");
  EXPECT_EQ(config::get_db_params()["host"], "two");
}

TEST(IsEmpty, JsonFalsiness) {
  const std::pair<const char*, bool> cases[] = {
      {"null", true}, {"false", true},  {"0", true},    {"0.0", true},           {"-0.0", true},
      {"\"\"", true}, {"[]", true},     {"{}", true},   {"true", false},         {"1", false},
      {"0.5", false}, {"\" \"", false}, {"[0]", false}, {"{\"a\":null}", false}, {"\"0\"", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(config::is_empty(Json::parse(text)), want);
  }
}
