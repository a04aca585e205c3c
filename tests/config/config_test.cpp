/*
 * Checks how the configuration file becomes database parameters, a stall timeout and a list of SVM
 * entries, and which faults give a default, a logged skip or an exception. The fixture makes a
 * temporary directory the working directory, so the relative name config.json leads to the file a
 * test has just written. Log lines go to a sink that the tests compare exactly, since silence is
 * part of what is expected. Some tests pass parsed JSON straight to the checking functions; the
 * others go through the file.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "common/log.h"
#include "support/support.h"

using namespace testing_support;
using config::Json;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Has to stay below dir_: members are initialised in order of declaration, and this one takes
  // its path from dir_.
  ScopedCwd cwd_{dir_.path()};
  logging::ScopedSink log_;

  void write_config(const std::string& text) { write_file(dir_ / "config.json", text); }
};

}  // namespace

TEST_F(ConfigTest, MissingOrBrokenFileGivesFallbackAndError) {
  struct Case {
    const char* name;
    // Brings config.json into the state of the case. The table is built inside the test, so these
    // lambdas can capture the fixture and use its directory.
    std::function<void()> make;
    const char* reason;  // in the message, after "Error loading config file: "
  };
  const Case cases[] = {
      {"missing", [] {}, "cannot open config.json: No such file or directory"},
      {"a directory", [&] { fs::create_directory(dir_ / "config.json"); },
       "cannot read config.json: Is a directory"},
      {"broken", [&] { write_config("{\"svms\": ["); }, "parse error at line 1, column 11"},
      {"not json", [&] { write_config("hello"); }, "parse error at line 1, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases leave a directory or a file under the same name, and a directory left over would
    // make the next write fail. remove_all takes either, and is content when nothing is there.
    fs::remove_all(dir_ / "config.json");
    c.make();
    log_.clear();
    // The caller gets a usable, empty configuration for every kind of failure; only the log tells
    // a broken file from an empty one. The columns count from 1: the broken text has 10
    // characters, so the error is at column 11, just past its end.
    EXPECT_EQ(config::load_config(), Json::parse(R"({"database": {}, "svms": []})"));
    auto errors = log_.messages(logging::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(errors[0].rfind("Error loading config file: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
  }
}

TEST_F(ConfigTest, ParseErrorDoesNotEchoThePassword) {
  // The text breaks off inside the password string, so the parser fails while the secret is the
  // last thing it has read. A message that quoted that piece would put it in the log.
  write_config(R"({"database": {"password": "s3cret-pw)");
  config::load_config();
  auto errors = log_.messages(logging::Level::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].find("s3cret"), std::string::npos) << errors[0];
  // Hiding the text must not cost the position, which is what helps to find the mistake.
  EXPECT_NE(errors[0].find("line 1"), std::string::npos) << errors[0];
}

TEST_F(ConfigTest, DatabaseParametersWithDefaults) {
  struct Case {
    const char* file;
    const char* want;  // the parameters, as JSON
  };
  // An empty value of any type counts as not given: the port falls back to "5432" from 0, 0.0 or
  // "", and an empty password is left out altogether. Values that are given keep their type, so
  // 6543 stays a number while the default port is a string. Unknown members such as
  // connect_timeout pass through.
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
    // Comparing the dumps checks the order too. Members from the file keep their places, even when
    // their value is replaced by a default, and missing ones follow as host, database, user, port.
    // With only port, password and connect_timeout in the file, host therefore comes fourth.
    EXPECT_EQ(got.dump(), Json::parse(c.want).dump());
  }
}

TEST_F(ConfigTest, NullOrNonObjectDatabaseFails) {
  // An explicit null differs from a missing member here: {} gives all the defaults in the test
  // above, while {"database": null} is an error.
  for (const char* file : {R"({"database": null})", R"({"database": "db"})", R"([1, 2])"}) {
    SCOPED_TRACE(file);
    write_config(file);
    EXPECT_THROW(config::get_db_params(), std::runtime_error);
  }
}

TEST_F(ConfigTest, DatabaseStallTimeoutIsSecondsFromZeroOn) {
  struct Case {
    const char* top;
    long long want_ms;  // -1: refused
  };
  // Seconds may have a fraction and come back as milliseconds, so 2.5 gives 2500. Null counts as
  // not set, but a number in quotes is refused and not converted, and so is a number as large as
  // 1e9.
  const Case cases[] = {
      {R"({})", 60000},  // the default
      {R"({"database_stall_timeout": null})", 60000},
      {R"({"database_stall_timeout": 3})", 3000},
      {R"({"database_stall_timeout": 2.5})", 2500},
      {R"({"database_stall_timeout": 0})", 0},  // no bound
      {R"({"database_stall_timeout": -1})", -1},
      {R"({"database_stall_timeout": "60"})", -1},
      {R"({"database_stall_timeout": 1e9})", -1},
      {R"({"database": {"database_stall_timeout": 3}})", 60000},  // a libpq parameter there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    Json top = Json::parse(c.top);
    if (c.want_ms < 0) {
      EXPECT_THROW(config::database_stall_timeout_of(top), std::runtime_error);
    } else {
      EXPECT_EQ(config::database_stall_timeout_of(top).count(), c.want_ms);
    }
  }
  // Read afresh from the file.
  write_config(R"({"database_stall_timeout": 7})");
  EXPECT_EQ(config::database_stall_timeout().count(), 7000);
  write_config(R"({"database_stall_timeout": true})");
  // Another type is an error on the way through the file as well, and does not fall back to the 60
  // seconds.
  EXPECT_THROW(config::database_stall_timeout(), std::runtime_error);
}

TEST_F(ConfigTest, SvmListAsWritten) {
  write_config(R"({"svms": [{"auditlog_svm": "s1", "auditlog_mount": "h:/x", "z": 1, "a": 2}]})");
  Json svms = config::load_svm_config();
  ASSERT_EQ(svms.size(), 1u);
  // "z" before "a" shows that members keep the order of the file and are not sorted, so a rendered
  // entry can be recognised in the configuration.
  EXPECT_EQ(config::render_entry(svms[0]),
            R"({"auditlog_svm":"s1","auditlog_mount":"h:/x","z":1,"a":2})");

  write_config(R"({"database": {}})");
  EXPECT_EQ(config::load_svm_config(), Json::array());
  write_config(R"({"svms": "text"})");
  // This loader hands over whatever "svms" holds, even a string. Code that wants to walk the list
  // needs load_svm_entries, which the next test covers.
  EXPECT_EQ(config::load_svm_config(), Json("text"));
  write_config(R"("top")");
  EXPECT_THROW(config::load_svm_config(), std::runtime_error);
}

TEST_F(ConfigTest, SvmEntriesForAWalk) {
  struct Case {
    const char* file;
    std::size_t entries;
  };
  // Every empty value, whatever its type, becomes an empty array, so a caller can loop without a
  // check. The elements are not looked at: [1, {}] gives two entries, though neither is a usable
  // one.
  const Case cases[] = {
      {R"({})", 0},           {R"({"svms": null})", 0}, {R"({"svms": {}})", 0},
      {R"({"svms": ""})", 0}, {R"({"svms": 0.0})", 0},  {R"({"svms": [1, {}]})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_config(c.file);
    Json svms = config::load_svm_entries();
    EXPECT_TRUE(svms.is_array());
    EXPECT_EQ(svms.size(), c.entries);
  }
  // A value that is not empty and not a list is an error, since reading it as no entries would
  // hide the mistake. The last case fails for its top level: even an empty array is no
  // configuration object.
  for (const char* file : {R"({"svms": 5})", R"({"svms": {"auditlog_svm": "a"}})", R"([])"}) {
    SCOPED_TRACE(file);
    write_config(file);
    EXPECT_THROW(config::load_svm_entries(), std::runtime_error);
  }
}

TEST_F(ConfigTest, SvmEntryHasWhatItsUseNeeds) {
  using config::EntryUse;
  struct Case {
    const char* entry;
    EntryUse use;
    // The mount is written as JSON and the other two as plain text, so "h:/a" keeps its quotes and
    // the number 7 has none. For mounting, the part after the last bar is empty even when the
    // entry has a log.
    const char* want;  // "svm|mount|log", "skip", or "throws"
  };
  const Case cases[] = {
      {R"({"auditlog_svm": "s", "auditlog_mount": "h:/a", "auditlog_log": "a.xml"})",
       EntryUse::processing, "s|\"h:/a\"|a.xml"},
      {R"({"auditlog_svm": "s", "auditlog_mount": "h:/a", "auditlog_log": "a.xml"})",
       EntryUse::mounting, "s|\"h:/a\"|"},
      // Mounting takes a source of any type and never looks at the log.
      {R"({"auditlog_svm": "s", "auditlog_mount": 7, "auditlog_log": 5})", EntryUse::mounting,
       "s|7|"},
      {R"({"auditlog_svm": "s", "auditlog_mount": 7, "auditlog_log": 5})", EntryUse::processing,
       "throws"},
      {R"({"auditlog_svm": "s", "auditlog_mount": "h:/a"})", EntryUse::mounting, "s|\"h:/a\"|"},
      {R"({"auditlog_svm": "s", "auditlog_mount": "h:/a"})", EntryUse::processing, "skip"},
      {R"({"auditlog_svm": "s", "auditlog_mount": "h:/a", "auditlog_log": ""})",
       EntryUse::processing, "skip"},
      {R"({"auditlog_svm": 0, "auditlog_mount": "h:/a", "auditlog_log": "a"})", EntryUse::mounting,
       "skip"},
      {R"({"auditlog_svm": "s", "auditlog_mount": null, "auditlog_log": "a"})",
       EntryUse::processing, "skip"},
      // A missing member is a skip before a member of the wrong type is an error.
      {R"({"auditlog_svm": 42, "auditlog_log": "a"})", EntryUse::processing, "skip"},
      {R"({"auditlog_svm": 42, "auditlog_mount": "h:/a"})", EntryUse::mounting, "throws"},
      {R"({"auditlog_svm": ["a"], "auditlog_mount": "h:/a", "auditlog_log": "a"})",
       EntryUse::processing, "throws"},
      {R"(["s", "h:/a", "a.xml"])", EntryUse::mounting, "throws"},
      {R"(null)", EntryUse::processing, "throws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) +
                 (c.use == EntryUse::mounting ? " for mounting" : " for processing"));
    log_.clear();
    Json entry = Json::parse(c.entry);
    // The quiet read of a whole configuration takes the same entries, and says nothing.
    std::vector<config::SvmEntry> valid =
        config::valid_svm_entries(Json{{"svms", Json::array({entry})}}, c.use);
    // This has to come before read_svm_entry, which may log: only here does an empty sink prove
    // that valid_svm_entries was silent.
    EXPECT_EQ(log_.lines(), std::vector<std::string>{});
    // The views make these comparisons of text; comparing the const char* members themselves would
    // compare addresses.
    const bool taken = std::string_view(c.want) != "throws" && std::string_view(c.want) != "skip";
    ASSERT_EQ(valid.size(), taken ? 1u : 0u);
    if (taken) {
      EXPECT_EQ(valid[0].svm + "|" + valid[0].mount.dump() + "|" + valid[0].log, c.want);
    }
    if (std::string_view(c.want) == "throws") {
      EXPECT_THROW(config::read_svm_entry(entry, c.use), std::runtime_error);
      // A wrong type is reported by the exception alone. A warning as well would report the same
      // fault twice if the caller logs what it catches.
      EXPECT_EQ(log_.lines(), std::vector<std::string>{});
      continue;
    }
    auto got = config::read_svm_entry(entry, c.use);
    if (std::string_view(c.want) == "skip") {
      EXPECT_FALSE(got);
      // The list is compared as a whole, so there must be exactly one line, and it shows the full
      // entry.
      EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARNING - Skipping invalid config: " +
                                                       config::render_entry(entry)});
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->svm + "|" + got->mount.dump() + "|" + got->log, c.want);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{});
  }
}

TEST_F(ConfigTest, ValidEntriesEndWhereTheWalksStop) {
  using config::EntryUse;
  // For processing, "a" is taken, "/etc" is refused as a mount point, "b" has no log and "c" is
  // taken. The string then ends the list, as read_svm_entry would throw there, so "d" is not
  // reached although it is valid. Mounting needs no log and therefore takes "b" too.
  Json top = Json::parse(R"({"svms": [
      {"auditlog_svm": "a", "auditlog_mount": "h:/a", "auditlog_log": "a.xml"},
      {"auditlog_svm": "/etc", "auditlog_mount": "h:/etc", "auditlog_log": "a.xml"},
      {"auditlog_svm": "b", "auditlog_mount": "h:/b"},
      {"auditlog_svm": "c", "auditlog_mount": "h:/c", "auditlog_log": "c.xml"},
      "not an entry",
      {"auditlog_svm": "d", "auditlog_mount": "h:/d", "auditlog_log": "d.xml"}]})");
  auto names = [](const std::vector<config::SvmEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.svm);
    return out;
  };
  EXPECT_EQ(names(config::valid_svm_entries(top, EntryUse::processing)),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(names(config::valid_svm_entries(top, EntryUse::mounting)),
            (std::vector<std::string>{"a", "b", "c"}));
  // Shapes that make load_svm_entries throw, such as an object with members under "svms", give an
  // empty list here.
  for (const char* other : {R"({"svms": {"a": 1}})", R"({})", R"([])", R"("svms")"}) {
    EXPECT_TRUE(config::valid_svm_entries(Json::parse(other), EntryUse::processing).empty())
        << other;
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

TEST_F(ConfigTest, SvmEntryThatLeadsOutOfItsPlacesIsSkipped) {
  using config::EntryUse;
  struct Case {
    const char* svm;
    const char* log;
    const char* archives;  // nullptr: none
    EntryUse use;
    // Also decides what is expected: with nullptr the entry must be accepted in silence, otherwise
    // it must be skipped with a warning and entry_fault must name this member.
    const char* fault;  // the member at fault, or nullptr
  };
  // Most refusals go by the text of the path, whatever is on the disk. "audit/../a.xml" is refused
  // although it seems to stay inside the mount point, because with a link at "audit" the ".."
  // would lead elsewhere. Names are compared by whole parts, so "/etcetera/svm1" is not taken for
  // something inside "/etc".
  const Case cases[] = {
      {"svm1", "audit/audit_last.xml", nullptr, EntryUse::processing, nullptr},
      {"svm1", "./audit//a.xml", "old/*.xml", EntryUse::processing, nullptr},
      {"svm1", "/mnt/svm1/audit/a.xml", nullptr, EntryUse::processing, nullptr},
      {"/srv/audit/svm1", "a.xml", nullptr, EntryUse::processing, nullptr},
      {"/srv/audit/svm1/", "/srv/audit/svm1/x/a.xml", nullptr, EntryUse::processing, nullptr},
      // A mount point anywhere but a directory of /mnt.
      {"..", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"../etc", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"svm1/../../etc", "a.xml", nullptr, EntryUse::processing, "auditlog_svm"},
      {"a/b", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {".", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"svm\n1", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/srv/../etc", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/srv/./svm1", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      // A relative log anywhere but inside the mount point, any log with "..".
      {"svm1", "../svm2/a.xml", nullptr, EntryUse::processing, "auditlog_log"},
      {"svm1", "audit/../../../etc/shadow", nullptr, EntryUse::processing, "auditlog_log"},
      {"svm1", "audit/../a.xml", nullptr, EntryUse::processing, "auditlog_log"},
      {"svm1", "/mnt/svm1/../svm2/a.xml", nullptr, EntryUse::processing, "auditlog_log"},
      {"svm1", "/srv/../etc/shadow", nullptr, EntryUse::processing, "auditlog_log"},
      {"svm1", "/", nullptr, EntryUse::processing, "auditlog_log"},
      {"svm1", "/srv/a\n.xml", nullptr, EntryUse::processing, "auditlog_log"},
      // An absolute log is read where it points, inside the mount point or not.
      {"svm1", "/srv/audit/a.xml", nullptr, EntryUse::processing, nullptr},
      {"svm1", "/mnt/svm10/a.xml", nullptr, EntryUse::processing, nullptr},
      {"svm1", ".", nullptr, EntryUse::processing, "auditlog_log"},
      {"svm1", "a\r.xml", nullptr, EntryUse::processing, "auditlog_log"},
      {"svm1", "a.xml", "../../*", EntryUse::processing, "auditlog_archives"},
      // The mount pass looks at the name only.
      {"svm1", "../a.xml", "../*", EntryUse::mounting, nullptr},
      // A mount over a system directory would hide it, for mounting as for processing.
      {"/etc", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/etc/", "a.xml", nullptr, EntryUse::processing, "auditlog_svm"},
      {"/var", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/var/lib", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/tmp", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/mnt", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/home", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/root", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/lib64", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      // Inside the trees of the system and the kernel, at any depth.
      {"/usr/local/audit", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/etc/svm-audit-collector", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/lib/x86_64-linux-gnu", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/proc/self", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/run/svm1", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      {"/boot/efi", "a.xml", nullptr, EntryUse::mounting, "auditlog_svm"},
      // Places of one's own below the others, and names that only begin like them.
      {"/tmp/audit/svm1", "a.xml", nullptr, EntryUse::processing, nullptr},
      {"/var/lib/audit/svm1", "a.xml", nullptr, EntryUse::processing, nullptr},
      {"/home/audit", "a.xml", nullptr, EntryUse::processing, nullptr},
      {"/mnt/svm1", "a.xml", nullptr, EntryUse::processing, nullptr},
      {"/etcetera/svm1", "a.xml", nullptr, EntryUse::processing, nullptr},
      {"/variable", "a.xml", nullptr, EntryUse::processing, nullptr},
  };
  for (const auto& c : cases) {
    Json entry = {{"auditlog_svm", c.svm}, {"auditlog_mount", "h:/a"}, {"auditlog_log", c.log}};
    // Added only where the case has one, so that the other entries test a configuration without
    // the member and not one with an empty value.
    if (c.archives != nullptr) entry["auditlog_archives"] = c.archives;
    SCOPED_TRACE(config::render_entry(entry) +
                 (c.use == EntryUse::mounting ? " for mounting" : " for processing"));
    log_.clear();
    auto got = config::read_svm_entry(entry, c.use);
    if (c.fault == nullptr) {
      EXPECT_TRUE(got);
      EXPECT_EQ(log_.lines(), std::vector<std::string>{});
      continue;
    }
    EXPECT_FALSE(got);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARNING - Skipping invalid config: " +
                                                     config::render_entry(entry)});
    // read_svm_entry returned nothing, so the entry is built by hand from the same values to ask
    // which member was at fault. The warning shows the whole entry but does not say that.
    config::SvmEntry named{c.svm, "h:/a", c.log, {}};
    if (c.archives != nullptr) named.archives = c.archives;
    auto fault = config::entry_fault(named, c.use);
    // Stops the test if no fault was found, since the next line reads through the optional.
    ASSERT_TRUE(fault);
    EXPECT_EQ(std::string(fault->member), c.fault);
  }
}

TEST_F(ConfigTest, ConfigPathNamesTheFileEveryReadOpens) {
  write_config(R"({"database": {"host": "here"}})");
  fs::create_directories(dir_ / "etc");
  // The two files differ in their host, so the value read tells which of them was opened.
  write_file(dir_ / "etc" / "collector.json", R"({"database": {"host": "there"}})");
  ASSERT_EQ(config::config_path(), "config.json");
  // The path outlives the test as state shared by the whole process. The destructor puts it back
  // even when an assertion returns early or a read throws; otherwise later tests would look for a
  // file that is gone.
  struct Restore {
    ~Restore() { config::set_config_path(config::CONFIG_FILE); }
  } restore;
  config::set_config_path((dir_ / "etc" / "collector.json").string());
  EXPECT_EQ(config::get_db_params()["host"], "there");
  config::set_config_path("etc/collector.json");  // relative to the working directory
  EXPECT_EQ(config::get_db_params()["host"], "there");
  config::set_config_path("etc/none.json");
  // A chosen file that is missing gives the usual fallback. It does not lead back to config.json,
  // which is still there and would have given "here".
  EXPECT_EQ(config::load_config(), Json::parse(R"({"database": {}, "svms": []})"));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"ERROR - Error loading config file: cannot "
                                     "open etc/none.json: No such file or directory"});
  // Set back by hand as well, to check that the default name works again; the guard then only
  // repeats it.
  config::set_config_path(config::CONFIG_FILE);
  EXPECT_EQ(config::get_db_params()["host"], "here");
}

TEST_F(ConfigTest, ReadAfreshAtEveryCall) {
  write_config(R"({"database": {"host": "one"}})");
  EXPECT_EQ(config::get_db_params()["host"], "one");
  write_config(R"({"database": {"host": "two"}})");
  // A value kept from the first call would still be "one". Callers can rely on an edited file
  // taking effect at the next call, without a restart.
  EXPECT_EQ(config::get_db_params()["host"], "two");
}

TEST(IsEmpty, JsonFalsiness) {
  // Only the value itself counts, not what it contains or spells: [0] and {"a":null} have a member
  // and are not empty, and neither are the strings "0" and " ". Zero is empty in every form,
  // including -0.0. This is the rule by which a port of 0 gets its default.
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
