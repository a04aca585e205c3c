// The mount manager against fake findmnt and mount scripts put first on PATH. Every mount
// point is an absolute path inside a temporary directory, so the real /mnt is never touched.
#include "mounts/mounts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "common/interrupt.h"
#include "common/log.h"
#include "support/support.h"

using namespace testing_support;
using config::Json;

namespace {

// Compares log lines ("LEVEL - message"); a wanted line ending in "*" only has to begin
// with what comes before the star.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // A size mismatch does not stop the comparison: the lines both sides have are still checked, so
  // the output shows the first line that differs as well as the whole list received.
  EXPECT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    const std::string& w = want[i];
    // `back()` on an empty string is undefined, so emptiness is tested first.
    if (!w.empty() && w.back() == '*') {
      // The star itself is dropped from both sides. For "ERROR - x: *" the first 11 characters are
      // compared, and a shorter received line is taken whole by `substr`, so it fails the
      // comparison instead of throwing.
      EXPECT_EQ(got[i].substr(0, w.size() - 1), w.substr(0, w.size() - 1)) << "line " << i;
    } else {
      EXPECT_EQ(got[i], w) << "line " << i;
    }
  }
}

// The source is a `Json` value rather than a string, so a test can also put a number, null or an
// object there.
Json entry(const std::string& svm, const Json& source) {
  return Json{{"auditlog_svm", svm}, {"auditlog_mount", source}, {"auditlog_log", "audit.xml"}};
}

// The umask belongs to the whole process, so it has to be put back even when an ASSERT leaves the
// test early; the destructor sees to that.
class ScopedUmask {
 public:
  // `umask` returns the mask it replaces, so setting the new one and saving the old one is a
  // single call.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Fake findmnt and mount, driven by files in ctl/: "mounted" lists the mount points that
// findmnt reports as mounted (a successful mount adds its own); mount.status, mount.err and
// mount.out give mount's exit status and output; a "<name>.sleep" file makes that command
// write its pid to child.pid and sleep. Each call is recorded in "<name>.calls" as one line
// of bracketed arguments.
class MountsTest : public ::testing::Test {
 protected:
  // Declared first because `cwd_` and `ctl_` are built from it. Members are initialised in
  // declaration order and destroyed in reverse, so this one outlives them both.
  TempDir dir_;
  // The tests write config.json into `dir_` and call the pass without naming a location, so the
  // working directory has to be `dir_`.
  ScopedCwd cwd_{dir_.path()};
  FakeBin bin_;
  fs::path ctl_ = dir_ / "ctl";
  // Empty until `only_fakes_on_path()` fills it, so by default the fakes only come first on PATH
  // and the system commands stay reachable.
  std::optional<ScopedEnv> path_;
  logging::ScopedSink log_;

  void SetUp() override {
    // Must exist before a fake runs, since the scripts append their call records to files in it.
    fs::create_directory(ctl_);
    // The manager calls findmnt as `-n -m <mount point>`, so `$3` is the mount point. It has to
    // equal a whole line of ctl/mounted; with no such file or no equal line the exit status is 1.
    // `IFS=` and `-r` keep blanks and backslashes in a path as they are.
    findmnt_ = preamble("findmnt") +
               "[ -f \"$C/mounted\" ] || exit 1\n"
               "while IFS= read -r m; do [ \"$m\" = \"$3\" ] && exit 0; done < \"$C/mounted\"\n"
               "exit 1";
    // mount is called as `-- <source> <mount point>`, so `$3` is the mount point here too. Output
    // is written whatever the status is, which lets a test combine exit status 0 with text on
    // standard error. Without mount.status the status is 0, and only status 0 adds the mount point
    // to ctl/mounted, where a later findmnt finds it.
    mount_ = preamble("mount") +
             "[ -f \"$C/mount.err\" ] && /bin/cat \"$C/mount.err\" >&2\n"
             "[ -f \"$C/mount.out\" ] && /bin/cat \"$C/mount.out\"\n"
             "status=0; [ -f \"$C/mount.status\" ] && read -r status < \"$C/mount.status\"\n"
             "[ \"$status\" = 0 ] && printf '%s\\n' \"$3\" >> \"$C/mounted\"\n"
             "exit \"$status\"";
    bin_.add("findmnt", findmnt_);
    bin_.add("mount", mount_);
  }

  // Records the call and, when asked to, sleeps. Only shell built-ins and absolute paths:
  // some tests cut PATH down to the fakes.
  std::string preamble(const std::string& name) const {
    const std::string c = ctl_.string();
    // `printf` repeats its format for each argument, so `-n -m /x` is recorded as `[-n][-m][/x]`
    // and blanks inside an argument stay visible. The pid goes to a temporary name and is then
    // renamed, so whoever sees child.pid reads a complete number. `exec` keeps the shell's pid, so
    // the recorded pid is that of the sleeping process. The directory is put in single quotes, so
    // its path must not contain one.
    return "C='" + c + "'\n" + "printf '[%s]' \"$@\" >> \"$C/" + name + ".calls\"\n" +
           "printf '\\n' >> \"$C/" + name + ".calls\"\n" + "if [ -f \"$C/" + name +
           ".sleep\" ]; then\n" +
           "  echo $$ > \"$C/child.pid.new\"; /bin/mv \"$C/child.pid.new\" \"$C/child.pid\"\n" +
           "  exec /bin/sleep 300\n" + "fi\n";
  }

  // PATH holds the fakes only, so that a missing or unusable fake is not replaced by the
  // system's own command.
  void only_fakes_on_path() { path_.emplace("PATH", bin_.dir().string()); }

  // The result is absolute, so used as an "auditlog_svm" name it is the mount point itself and is
  // not joined to the base directory.
  std::string mount_point(const std::string& name) const { return (dir_ / "mnt" / name).string(); }

  // All three files are rewritten on each call, so no output of an earlier case is left over for
  // the next one.
  void set_mount(int status, const std::string& err, const std::string& out = "") {
    write_file(ctl_ / "mount.status", std::to_string(status) + "\n");
    write_file(ctl_ / "mount.err", err);
    write_file(ctl_ / "mount.out", out);
  }

  // The closing newline matters: the `read` loop in the fake findmnt ends at an unterminated last
  // line without comparing it.
  void mark_mounted(const std::string& mount_point) {
    std::string list = fs::exists(ctl_ / "mounted") ? read_file(ctl_ / "mounted") : "";
    write_file(ctl_ / "mounted", list + mount_point + "\n");
  }

  // The file appears with the first call, so a missing file means the command was not run and
  // gives an empty list. Records pile up until a test removes the file.
  std::vector<std::string> calls(const std::string& command) const {
    fs::path p = ctl_ / (command + ".calls");
    return fs::exists(p) ? split_lines(read_file(p)) : std::vector<std::string>{};
  }

  void write_config(const Json& svms) {
    write_file(dir_ / "config.json", Json{{"database", Json::object()}, {"svms", svms}}.dump());
  }

  // The script texts are kept so that a test can install the same fake again without its execute
  // permission.
  std::string findmnt_, mount_;
};

TEST(MountPoint, JoinsBaseDirOrKeepsAbsolute) {
  EXPECT_EQ(mounts::MOUNT_BASE_DIR, "/mnt");
  struct Case {
    const char* svm;
    const char* want;
  };
  const Case cases[] = {
      {"svm1", "/mnt/svm1"},
      {"dept/svm1", "/mnt/dept/svm1"},
      {"/srv/audit/svm1", "/srv/audit/svm1"},  // an absolute name is the mount point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.svm);
    EXPECT_EQ(mounts::mount_point_for(c.svm), c.want);
  }
}

TEST_F(MountsTest, FindmntExitStatusDecides) {
  const std::string mounted = mount_point("on"), unmounted = mount_point("off");
  mark_mounted(mounted);
  EXPECT_TRUE(mounts::is_mount_point_mounted(mounted));
  EXPECT_FALSE(mounts::is_mount_point_mounted(unmounted));
  // Both queries are recorded in order, which also pins the exact arguments: the mount point comes
  // third, where the fake looks for it.
  EXPECT_EQ(calls("findmnt"),
            (std::vector<std::string>{"[-n][-m][" + mounted + "]", "[-n][-m][" + unmounted + "]"}));
  expect_lines(log_.lines(), {});  // the outcome is DEBUG only
}

TEST_F(MountsTest, FindmntMissingCountsAsNotMountedAndTheMountIsTried) {
  fs::remove(bin_.dir() / "findmnt");
  // Removing the fake is not enough: with the usual PATH the system's findmnt would be found
  // instead.
  only_fakes_on_path();
  const std::string mp = mount_point("svm1");
  write_config(Json::array({entry(mp, "srv:/audit")}));

  // The function returns false both for "not mounted" and for "could not ask"; this flag is what
  // tells the two apart.
  bool findmnt_missing = false;
  EXPECT_FALSE(mounts::is_mount_point_mounted(mp, &findmnt_missing));
  EXPECT_TRUE(findmnt_missing);
  // The direct call above has logged as well, so the log is emptied to compare only what the pass
  // writes.
  log_.clear();
  EXPECT_EQ(mounts::check_and_manage_mounts(), 1u);  // findmnt; the mount itself worked
  expect_lines(
      log_.lines(),
      {"INFO - - Checking mount status for 1 configurations",
       "ERROR - `findmnt` command not found. Please ensure it's installed and in the PATH.",
       "INFO - Attempting to mount srv:/audit to " + mp,
       "INFO - Mount point directory " + mp + " does not exist. Creating...",
       "INFO - Attempting to mount srv:/audit to " + mp + "...",
       "INFO - Successfully mounted srv:/audit to " + mp});
}

TEST_F(MountsTest, FindmntThatCannotBeRunLeavesThePass) {
  // The file is there but may not be executed. That is a different outcome from a missing command:
  // it is thrown as an error and not answered with false.
  bin_.add("findmnt", findmnt_, /*executable=*/false);
  only_fakes_on_path();
  try {
    mounts::is_mount_point_mounted(mount_point("svm1"));
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::permission_denied);
  }
  // The error reaches the caller by exception alone; nothing is logged on the way.
  expect_lines(log_.lines(), {});

  write_config(Json::array({entry(mount_point("svm1"), "a"), entry(mount_point("svm2"), "b")}));
  EXPECT_THROW(mounts::scheduled_mount_check(), std::system_error);
  // The job's two opening lines and the count are written, but the closing "Mount check completed"
  // is not, because the exception leaves the pass at the first entry. For the same reason mount is
  // not called for either entry.
  expect_lines(log_.lines(), {"INFO - " + std::string(logging::SEPARATOR),
                              "INFO - [PRE-CONFIG] Running scheduled mount check...",
                              "INFO - - Checking mount status for 2 configurations"});
  EXPECT_EQ(calls("mount"), std::vector<std::string>{});
}

TEST_F(MountsTest, CreatesTheDirectoryWithParentsOnce) {
  // Directories are requested with 0777, and 0777 without the bits of 027 is 0750, the value
  // checked below.
  ScopedUmask mask(027);
  // Neither "mnt" nor "deep" nor "er" exists yet, so the parents have to be made along with the
  // last component.
  const std::string mp = mount_point("deep/er/svm1");
  ASSERT_TRUE(mounts::create_mount_point("srv:/audit", mp));
  ASSERT_TRUE(fs::is_directory(mp));
  // The default mode less the umask, for the mount point and for the parents made with it.
  EXPECT_EQ(fs::status(mp).permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(dir_ / "mnt").permissions(), fs::perms(0750));
  EXPECT_EQ(calls("mount"), std::vector<std::string>{"[--][srv:/audit][" + mp + "]"});
  expect_lines(log_.lines(), {"INFO - Mount point directory " + mp + " does not exist. Creating...",
                              "INFO - Attempting to mount srv:/audit to " + mp + "...",
                              "INFO - Successfully mounted srv:/audit to " + mp});

  // An existing directory is used as it is.
  log_.clear();
  // By now the fake lists `mp` as mounted, yet mount is run again: asking findmnt first is the job
  // of the pass, not of this function.
  ASSERT_TRUE(mounts::create_mount_point("srv:/audit", mp));
  expect_lines(log_.lines(), {"INFO - Attempting to mount srv:/audit to " + mp + "...",
                              "INFO - Successfully mounted srv:/audit to " + mp});
}

TEST_F(MountsTest, MountPointThatIsNotADirectory) {
  const std::string mp = mount_point("svm1");
  fs::create_directories(dir_ / "mnt");
  // Only the last case gets as far as running mount and sees this status and message; the other
  // two fail while the directory is being made.
  set_mount(32, "mount: mount point is not a directory.\n");
  struct Case {
    const char* name;
    // Called inside the loop, after the mnt directory has been rebuilt. The lambdas capture `file`
    // and `mp` by reference, which is fine while both live in this test body.
    std::function<void()> make;
    std::string path;
    bool mount_runs;
    std::vector<std::string> want;
  };
  const std::string file = (dir_ / "mnt" / "file").string();
  // What decides is whether the path exists once links are followed. A dangling link counts as
  // absent, so creation is tried and fails on the name already taken. A regular file counts as
  // present, so creation is skipped and the refusal comes from mount.
  const Case cases[] = {
      {"dangling symbolic link",
       [&] { fs::create_symlink(dir_ / "nowhere", mp); },
       mp,
       false,
       {"INFO - Mount point directory " + mp + " does not exist. Creating...",
        "ERROR - Error creating directory " + mp + ": *"}},
      {"below a regular file",
       [&] { write_file(file, ""); },
       file + "/svm1",
       false,
       {"INFO - Mount point directory " + file + "/svm1 does not exist. Creating...",
        "ERROR - Error creating directory " + file + "/svm1: *"}},
      // It exists, so it is not made again; mount refuses it.
      {"regular file",
       [&] { write_file(file, ""); },
       file,
       true,
       {"INFO - Attempting to mount srv:/audit to " + file + "...",
        "ERROR - Error mounting srv:/audit to " + file +
            ": mount: mount point is not a directory."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty mnt: the link or file made by the case before would otherwise still
    // be there.
    fs::remove_all(dir_ / "mnt");
    fs::create_directories(dir_ / "mnt");
    // Calls are appended to this file, so without the removal the count below would include
    // earlier cases.
    fs::remove(ctl_ / "mount.calls");
    log_.clear();
    c.make();
    EXPECT_FALSE(mounts::create_mount_point("srv:/audit", c.path));
    EXPECT_EQ(calls("mount").size(), c.mount_runs ? 1u : 0u);
    expect_lines(log_.lines(), c.want);
  }
}

TEST_F(MountsTest, MountOutcomes) {
  const std::string mp = mount_point("svm1");
  const std::string failed = "ERROR - Error mounting srv:/audit to " + mp + ": ";
  const std::string unexpected = "ERROR - Unexpected error during mount creation for " + mp + ": ";
  const std::string assumed = "WARNING - srv:/audit might already be mounted at " + mp +
                              " despite initial check failure. Assuming mounted.";
  const std::string succeeded = "INFO - Successfully mounted srv:/audit to " + mp;
  struct Case {
    const char* name;
    int status;
    std::string err, out;
    bool want;
    std::vector<std::string> lines;  // after "Attempting to mount ..."
  };
  // Exit status 0 means success, and a failure still counts as mounted if standard error contains
  // "already mounted" in exactly that case. Output that is not valid UTF-8 fails the call whatever
  // the status, even with that phrase in it. The reported offset counts bytes from 0: "already
  // mounted " is 16 bytes long, so the stray byte after it is at 16. One literal is split after
  // `\x9e` because the following "a" would be read as part of the hex escape.
  const Case cases[] = {
      {"success", 0, "", "", true, {succeeded}},
      {"success with chatter",
       0,
       "mount: (hint) run systemctl daemon-reload\n",
       "x\n",
       true,
       {succeeded}},
      {"failure, stripped on both ends",
       32,
       " \t mount error(13): Permission denied\nRefer to the mount.cifs(8) manual page\n\n",
       "",
       false,
       // mount's own lines stay lines of the record
       {failed + "mount error(13): Permission denied\nRefer to the mount.cifs(8) manual page"}},
      {"failure, no message", 1, "", "", false, {failed}},
      {"already mounted",
       32,
       "mount: " + mp + ": srv:/audit already mounted on " + mp + ".\n",
       "",
       true,
       {failed + "mount: " + mp + ": srv:/audit already mounted on " + mp + ".", assumed}},
      {"already mounted, other case",
       32,
       "mount: Already Mounted\n",
       "",
       false,
       {failed + "mount: Already Mounted"}},
      {"non-ASCII UTF-8",
       32,
       "Zugriff verweigert f\xc3\xbcr \xe2\x80\x9e"
       "a\xe2\x80\x9c\n",
       "",
       false,
       {failed + "Zugriff verweigert f\xc3\xbcr \xe2\x80\x9e"
                 "a\xe2\x80\x9c"}},
      {"stray byte",
       32,
       "already mounted \xff\n",
       "",
       false,
       {unexpected + "standard error of mount is not valid UTF-8 (byte 0xff at offset 16)\n"
                     "Traceback*"}},
      {"overlong form, even on success",
       0,
       "\xc0\xaf",
       "",
       false,
       {unexpected + "standard error of mount is not valid UTF-8 (byte 0xc0 at offset 0)*"}},
      {"cut-off sequence",
       32,
       "err \xe2\x82",
       "",
       false,
       {unexpected + "standard error of mount is not valid UTF-8 (byte 0xe2 at offset 4)*"}},
      {"surrogate on standard output",
       0,
       "",
       "\xed\xa0\x80",
       false,
       {unexpected + "standard output of mount is not valid UTF-8 (byte 0xed at offset 0)*"}},
  };
  // Made once, before the loop, so that no case logs the line about creating the directory.
  fs::create_directories(mp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ctl_ / "mount.calls");
    log_.clear();
    set_mount(c.status, c.err, c.out);
    EXPECT_EQ(mounts::create_mount_point("srv:/audit", mp), c.want);
    // mount runs exactly once in each case, including those where its output is rejected
    // afterwards.
    EXPECT_EQ(calls("mount"), std::vector<std::string>{"[--][srv:/audit][" + mp + "]"});
    // A record counts as one element even when its message contains newlines, so a two-line mount
    // error is still a single entry in the wanted list.
    std::vector<std::string> want{"INFO - Attempting to mount srv:/audit to " + mp + "..."};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    expect_lines(log_.lines(), want);
  }
}

TEST_F(MountsTest, MountPointHoldingNulIsNotCutShort) {
  const std::string cut = mount_point("svm1");
  // The length is given explicitly because construction from a plain C string would stop at the
  // NUL and add nothing.
  const std::string mp = cut + std::string("\0x", 2);
  EXPECT_FALSE(mounts::create_mount_point("srv:/audit", mp));
  // A path passed on as a C string would end at the NUL, and the directory `cut` would have been
  // made instead.
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_EQ(calls("mount"), std::vector<std::string>{});
  auto errors = log_.messages(logging::Level::error);
  ASSERT_EQ(errors.size(), 1u);
  // The NUL is shown as the four characters `\x00`. `rfind` with position 0 can only match at the
  // start, so a result of 0 means "begins with".
  EXPECT_EQ(errors[0].rfind("Unexpected error during mount creation for " + cut + "\\x00x: ", 0),
            0u);
}

TEST_F(MountsTest, SourceReachesMountAsOneArgumentAfterDoubleDash) {
  const std::string mp = mount_point("svm1");
  // One source that looks like an option, one with a space and one with shell syntax. The double
  // dash ends option parsing, and each has to arrive as a single argument, unchanged.
  const std::string sources[] = {"-oremount,rw", "//filer/audit share", "$(touch pwned);x"};
  for (const auto& source : sources) {
    SCOPED_TRACE(source);
    fs::remove(ctl_ / "mount.calls");
    EXPECT_TRUE(mounts::create_mount_point(source, mp));
    EXPECT_EQ(calls("mount"), std::vector<std::string>{"[--][" + source + "][" + mp + "]"});
  }
  // The working directory is `dir_`, so a shell that ran the `touch` in the source would have left
  // its file here.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(MountsTest, MountMissingOrNotExecutable) {
  only_fakes_on_path();
  const std::string mp = mount_point("svm1");
  struct Case {
    const char* name;
    bool present;
    std::string error;
  };
  // Both cases are logged and return false. This differs from findmnt, where a file that cannot be
  // executed throws out of the pass.
  const Case cases[] = {
      {"missing", false,
       "ERROR - `mount` command not found. Please ensure it's installed and in the PATH."},
      {"not executable", true,
       "ERROR - Error creating directory " + mp + ": cannot run mount: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "mnt");
    // Removed in both cases; the second one then puts it back without execute permission.
    fs::remove(bin_.dir() / "mount");
    if (c.present) bin_.add("mount", mount_, /*executable=*/false);
    log_.clear();
    EXPECT_FALSE(mounts::create_mount_point("srv:/audit", mp));
    EXPECT_TRUE(fs::is_directory(mp));  // the directory comes first
    expect_lines(log_.lines(),
                 {"INFO - Mount point directory " + mp + " does not exist. Creating...",
                  "INFO - Attempting to mount srv:/audit to " + mp + "...", c.error});
  }
}

TEST_F(MountsTest, SourceThatIsNotTextFailsAfterTheFirstSteps) {
  const std::string mp = mount_point("svm1");
  struct Case {
    Json source;
    std::string shown;
  };
  // `shown` is how the source appears in the log: compact JSON for values that are not strings,
  // and the text with NUL written as `\x00` for the string. The source is converted only after the
  // directory exists and the attempt is logged, so both steps are visible before the error.
  const Case cases[] = {
      {42, "42"},
      {true, "true"},
      {Json::array({"srv:/a"}), R"(["srv:/a"])"},
      {Json{{"host", "filer"}, {"share", "audit"}}, R"({"host":"filer","share":"audit"})"},
      {nullptr, "null"},
      // Text, but no argument can carry it whole.
      {std::string("srv\0x", 5), "srv\\x00x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.dump());
    // Without this the directory of the previous case would remain and the "does not exist" line
    // would be absent.
    fs::remove_all(dir_ / "mnt");
    log_.clear();
    EXPECT_FALSE(mounts::create_mount_point(c.source, mp));
    EXPECT_TRUE(fs::is_directory(mp));
    expect_lines(log_.lines(),
                 {"INFO - Mount point directory " + mp + " does not exist. Creating...",
                  "INFO - Attempting to mount " + c.shown + " to " + mp + "...",
                  "ERROR - Unexpected error during mount creation for " + mp + ": *"});
    auto errors = log_.messages(logging::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    // The star in the wanted line hides the rest of the message, so the traceback after the first
    // newline is looked for separately.
    EXPECT_NE(errors[0].find("\nTraceback"), std::string::npos) << errors[0];
  }
  // The calls file is not cleared in this test, so one check at the end covers every case.
  EXPECT_EQ(calls("mount"), std::vector<std::string>{});
}

TEST_F(MountsTest, PassMountsWhatIsNotMountedAndSkipsInvalidEntries) {
  const std::string on = mount_point("on"), plain = mount_point("plain"),
                    numeric = mount_point("numeric"), last = mount_point("last");
  mark_mounted(on);
  fs::create_directories(dir_ / "mnt");
  write_file(dir_ / "config.json", R"({"svms": [
      {"auditlog_svm": ")" + on + R"(", "auditlog_mount": "srv:/on", "auditlog_log": "a.xml"},
      {"auditlog_mount": "srv:/plain", "auditlog_svm": ")" +
                                       plain + R"("},
      {"auditlog_svm": "", "auditlog_mount": "srv:/x", "auditlog_log": "a.xml"},
      {"auditlog_log": "a.xml", "auditlog_svm": "svmx"},
      {"auditlog_svm": 0, "auditlog_mount": null, "extra": [1, 2.5]},
      {"auditlog_svm": ")" + numeric + R"(", "auditlog_mount": 7},
      {"auditlog_svm": ")" + last + R"(\u0000x", "auditlog_mount": "srv:/cut"},
      {"auditlog_svm": "../etc", "auditlog_mount": "srv:/etc"},
      {"auditlog_svm": ")" + last + R"(", "auditlog_mount": "srv:/last"}
    ], "database": {}})");

  mounts::MountResults results;
  // The return value counts errors: only the numeric source adds one, while the five skipped
  // entries are warnings and add none.
  EXPECT_EQ(mounts::scheduled_mount_check(nullptr, &results), 1u);
  expect_lines(
      log_.lines(),
      {"INFO - " + std::string(logging::SEPARATOR),
       "INFO - [PRE-CONFIG] Running scheduled mount check...",
       "INFO - - Checking mount status for 9 configurations",
       // an entry without "auditlog_log" is still mounted
       "INFO - Attempting to mount srv:/plain to " + plain,
       "INFO - Mount point directory " + plain + " does not exist. Creating...",
       "INFO - Attempting to mount srv:/plain to " + plain + "...",
       "INFO - Successfully mounted srv:/plain to " + plain,
       R"(WARNING - Skipping invalid config: {"auditlog_svm":"","auditlog_mount":"srv:/x","auditlog_log":"a.xml"})",
       R"(WARNING - Skipping invalid config: {"auditlog_log":"a.xml","auditlog_svm":"svmx"})",
       R"(WARNING - Skipping invalid config: {"auditlog_svm":0,"auditlog_mount":null,"extra":[1,2.5]})",
       "INFO - Attempting to mount 7 to " + numeric,
       "INFO - Mount point directory " + numeric + " does not exist. Creating...",
       "INFO - Attempting to mount 7 to " + numeric + "...",
       "ERROR - Unexpected error during mount creation for " + numeric + ": *",
       // nothing made under a cut-off path, nor outside the mount base
       R"(WARNING - Skipping invalid config: {"auditlog_svm":")" + last +
           R"(\u0000x","auditlog_mount":"srv:/cut"})",
       R"(WARNING - Skipping invalid config: {"auditlog_svm":"../etc","auditlog_mount":"srv:/etc"})",
       "INFO - Attempting to mount srv:/last to " + last,
       "INFO - Mount point directory " + last + " does not exist. Creating...",
       "INFO - Attempting to mount srv:/last to " + last + "...",
       "INFO - Successfully mounted srv:/last to " + last, "INFO - - Mount check completed"});
  EXPECT_EQ(calls("findmnt"),
            (std::vector<std::string>{"[-n][-m][" + on + "]", "[-n][-m][" + plain + "]",
                                      "[-n][-m][" + numeric + "]", "[-n][-m][" + last + "]"}));
  // The numeric entry is missing here although the attempt was logged: it fails before mount is
  // started.
  EXPECT_EQ(calls("mount"), (std::vector<std::string>{"[--][srv:/plain][" + plain + "]",
                                                      "[--][srv:/last][" + last + "]"}));
  // What became of each entry the pass took, in their order: found mounted, mounted, failed.
  const std::tuple<std::string, bool, std::size_t> want[] = {
      {on, true, 0}, {plain, true, 0}, {numeric, false, 1}, {last, true, 0}};
  // Has to stop the test on a mismatch, because the loop below indexes `want` by the size of
  // `results`. Skipped entries have no result, so there are four for nine entries.
  ASSERT_EQ(results.size(), std::size(want));
  for (std::size_t i = 0; i < results.size(); ++i) {
    // `tie` builds a tuple of references to the three fields, which compares directly with the
    // wanted tuple of values. The error counts add up to the 1 returned above.
    EXPECT_EQ(std::tie(results[i].svm, results[i].mounted, results[i].errors), want[i]) << i;
  }

  // No memory between passes: what failed is tried again, what got mounted is left alone.
  log_.clear();
  EXPECT_EQ(mounts::check_and_manage_mounts(), 1u);  // the one that failed again
  // The fake mount has added `plain` and `last` to ctl/mounted, so they now pass silently. The
  // directory of the numeric entry remains from the first pass, so the line about creating it does
  // not return.
  EXPECT_EQ(log_.messages(logging::Level::info),
            (std::vector<std::string>{"- Checking mount status for 9 configurations",
                                      "Attempting to mount 7 to " + numeric,
                                      "Attempting to mount 7 to " + numeric + "..."}));
  // Still the two calls of the first pass, since the calls file was not removed in between.
  EXPECT_EQ(calls("mount").size(), 2u);
}

TEST_F(MountsTest, NoEntriesEndsThePassWithOneError) {
  struct Case {
    const char* file;  // nullptr: no config.json
    bool load_error;
  };
  // A missing "svms", null, and empty or zero values of any type here all count as "no entries"
  // and end the pass normally. Non-empty values of the wrong type, such as 5 or "abc", throw
  // instead, as the next test shows.
  const Case cases[] = {
      {R"({"svms": []})", false},    {R"({"database": {}})", false},
      {R"({"svms": null})", false},  {R"({"svms": {}})", false},
      {R"({"svms": ""})", false},    {R"({"svms": 0.0})", false},
      {R"({"svms": false})", false}, {nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    // Removed first so that the case without a file really finds none.
    fs::remove(dir_ / "config.json");
    if (c.file) write_file(dir_ / "config.json", c.file);
    log_.clear();
    mounts::scheduled_mount_check();
    std::vector<std::string> want{"INFO - " + std::string(logging::SEPARATOR),
                                  "INFO - [PRE-CONFIG] Running scheduled mount check..."};
    // A file that cannot be loaded logs its own error and then goes on as an empty configuration,
    // so this case has both error lines.
    if (c.load_error) want.push_back("ERROR - Error loading config file: *");
    want.push_back("ERROR - No configurations found in config file");
    want.push_back("INFO - - Mount check completed");
    expect_lines(log_.lines(), want);
  }
  EXPECT_EQ(calls("findmnt"), std::vector<std::string>{});
}

TEST_F(MountsTest, ConfigurationOfTheWrongShapeLeavesThePass) {
  const std::string first = mount_point("first"), after = mount_point("after");
  const std::string valid = entry(first, "srv:/first").dump();
  const std::string later = entry(after, "srv:/after").dump();
  struct Case {
    std::string file;
    int entries;        // -1: the pass fails before it counts them
    std::string error;  // the error's type and what()
  };
  const std::string not_object = "runtime_error: configuration top level is a ";
  const std::string not_array = "runtime_error: \"svms\" in config.json is a ";
  // The first six cases fail before any entry is counted. In the others a valid entry comes first
  // and is mounted, then the bad one throws and the last one is not reached. In "SVM entry 1" the
  // 1 is the entry's own value, not its position, as the null and array cases make clear. A name
  // of 42 throws, whereas the name 0 in the pass test above is skipped.
  const Case cases[] = {
      {"[" + later + "]", -1, not_object + "array, not an object"},
      {R"("svms")", -1, not_object + "string, not an object"},
      {R"({"svms": 5})", -1, not_array + "number, not an array"},
      {R"({"svms": "abc"})", -1, not_array + "string, not an array"},
      {R"({"svms": true})", -1, not_array + "boolean, not an array"},
      {R"({"svms": {"auditlog_svm": "a", "auditlog_mount": "b"}})", -1,
       not_array + "object, not an array"},
      {R"({"svms": [)" + valid + ", 1, " + later + "]}", 3,
       "runtime_error: SVM entry 1 is a number, not an object"},
      {R"({"svms": [)" + valid + ", null, " + later + "]}", 3,
       "runtime_error: SVM entry null is a null, not an object"},
      {R"({"svms": [)" + valid + ", [\"a\"], " + later + "]}", 3,
       R"(runtime_error: SVM entry ["a"] is a array, not an object)"},
      {R"({"svms": [)" + valid + R"(, {"auditlog_svm": 42, "auditlog_mount": "s"}, )" + later +
           "]}",
       3, R"(runtime_error: "auditlog_svm" is a number, not text: 42)"},
      {R"({"svms": [)" + valid + R"(, {"auditlog_svm": ["a"], "auditlog_mount": "s"}, )" + later +
           "]}",
       3, R"(runtime_error: "auditlog_svm" is a array, not text: ["a"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(dir_ / "mnt");
    fs::remove(ctl_ / "mount.calls");
    // If the list survived, findmnt would report `first` as mounted in the next case, and its four
    // mount lines and the mount call would be missing.
    fs::remove(ctl_ / "mounted");
    write_file(dir_ / "config.json", c.file);
    log_.clear();
    try {
      mounts::scheduled_mount_check();
      // Unlike `FAIL()`, this does not return, so the log and call checks below still run.
      ADD_FAILURE() << "expected an error";
    } catch (const std::invalid_argument& e) {
      // `invalid_argument` derives from `logic_error`, so the handler below would not catch it.
      // The type is put in front of the message, which makes a wrong type show up as a text
      // difference.
      EXPECT_EQ(std::string("invalid_argument: ") + e.what(), c.error);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string("runtime_error: ") + e.what(), c.error);
    }
    std::vector<std::string> want{"INFO - " + std::string(logging::SEPARATOR),
                                  "INFO - [PRE-CONFIG] Running scheduled mount check..."};
    if (c.entries >= 0) {
      want.push_back(
          fmt::format("INFO - - Checking mount status for {} configurations", c.entries));
      want.push_back("INFO - Attempting to mount srv:/first to " + first);
      want.push_back("INFO - Mount point directory " + first + " does not exist. Creating...");
      want.push_back("INFO - Attempting to mount srv:/first to " + first + "...");
      want.push_back("INFO - Successfully mounted srv:/first to " + first);
    }
    // No closing "Mount check completed" is expected in any case, because the exception skips it.
    expect_lines(log_.lines(), want);
    // The entries after the failing one are not visited.
    EXPECT_EQ(calls("mount").size(), c.entries >= 0 ? 1u : 0u);
    EXPECT_FALSE(fs::exists(after));
  }
}

// The interrupt flag is process-wide, so each run is a child process of its own.
using MountsDeathTest = MountsTest;

// The body runs in a child process, where a failed EXPECT would not reach the parent. The checks
// are therefore collected in booleans and reported by exit status: 0 if all hold, 1 if one does
// not, 2 if the pass returned without being interrupted.
TEST_F(MountsDeathTest, InterruptStopsTheChildAndPassesEveryHandler) {
  struct Case {
    const char* sleeper;
    std::vector<std::string> lines;  // after the job's two opening lines
  };
  const std::string mp = mount_point("svm1");
  // The log shows where the pass was stopped: while findmnt sleeps only the count has been
  // written, while mount sleeps the directory has been made and the attempt announced.
  const Case cases[] = {
      {"findmnt", {"INFO - - Checking mount status for 2 configurations"}},
      {"mount",
       {"INFO - - Checking mount status for 2 configurations",
        "INFO - Attempting to mount srv:/audit to " + mp,
        "INFO - Mount point directory " + mp + " does not exist. Creating...",
        "INFO - Attempting to mount srv:/audit to " + mp + "..."}},
  };
  // The second entry makes it visible if the pass carried on after the interrupt: its command
  // would be called a second time or more lines would be logged.
  write_config(Json::array({entry(mp, "srv:/audit"), entry(mount_point("svm2"), "srv:/b")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sleeper);
    write_file(ctl_ / (std::string(c.sleeper) + ".sleep"), "");
    EXPECT_EXIT(
        {
          using clock = std::chrono::steady_clock;
          std::signal(SIGINT, SIG_DFL);  // the test runner may have left it ignored
          interrupt::install_handlers();
          std::atomic<clock::rep> sent{0};
          std::thread([&] {
            // Keep SIGINT away from this thread so that it wakes the waiting one.
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGINT);
            pthread_sigmask(SIG_BLOCK, &block, nullptr);
            // The fake writes child.pid just before it sleeps, so the signal is sent only once
            // there is a running command to interrupt.
            while (!fs::exists(ctl_ / "child.pid")) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Stored before the signal is sent, so the handler that catches the interrupt finds
            // the start time already set.
            sent = clock::now().time_since_epoch().count();
            ::kill(::getpid(), SIGINT);
          }).detach();
          try {
            mounts::scheduled_mount_check();
          } catch (const interrupt::Interrupted&) {
            auto took = clock::now() - clock::time_point(clock::duration(sent.load()));
            pid_t child = std::stoi(read_file(ctl_ / "child.pid"));
            // Signal 0 only tests whether the process exists. A child that has ended but has not
            // been waited for still exists, so ESRCH means it was both stopped and reaped.
            bool gone = ::kill(child, 0) != 0 && errno == ESRCH;
            auto lines = log_.lines();
            // The size is compared first: it guarantees the two opening lines and enough lines
            // after them for `equal` to read.
            bool in_order = lines.size() == 2 + c.lines.size() &&
                            std::equal(c.lines.begin(), c.lines.end(), lines.begin() + 2);
            bool one_call = calls(c.sleeper).size() == 1;
            std::fprintf(stderr, "took %lld ms, child %s, lines:\n",
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                         gone ? "gone" : "still there");
            for (const auto& l : lines) std::fprintf(stderr, "  %s\n", l.c_str());
            // Far below the child's own 300 seconds: the interrupt ended the wait.
            bool ended_early = took < std::chrono::seconds(60);
            // `_Exit` runs no destructors, so the child process does not tear down its copy of the
            // fixture, whose files the parent still uses.
            std::_Exit(gone && ended_early && in_order && one_call ? 0 : 1);
          }
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(0), "");
    fs::remove(ctl_ / (std::string(c.sleeper) + ".sleep"));
    // A pid file left from the first case would make the next watcher thread send its signal at
    // once, before the new command has started.
    fs::remove(ctl_ / "child.pid");
  }
}

}  // namespace
