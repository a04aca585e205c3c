/*
 * Checks the logger from two sides: the real sinks, and the functions that make foreign text fit
 * for a log line. The sink tests run in child processes, because they redirect descriptors and
 * change the time zone, signal actions or size limits of the whole process. A child redirects its
 * output first, then calls logging::init(), logs and leaves with _Exit; the parent reads the files
 * it left in the temporary directory. The text functions are called directly with tables of input
 * and wanted output. The last test joins both sides and follows an error with a forged record into
 * the file.
 */
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <stdexcept>

#include "support/support.h"

using namespace testing_support;

// Runs `body` in a child process whose stdout goes to `dir`/stdout and whose log file is
// `dir`/varn_logging.log, so the real sinks are exercised.
#define IN_CHILD_WITH_SINKS(dir, body)                                                   \
  EXPECT_EXIT(                                                                           \
      {                                                                                  \
        int fd = ::open(((dir) / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); \
        ::dup2(fd, 1);                                                                   \
        logging::init(((dir) / "varn_logging.log").string());                            \
        body;                                                                            \
        std::_Exit(0);                                                                   \
      },                                                                                 \
      ::testing::ExitedWithCode(0), "")

// Debug lines reach neither sink, info lines only stdout, and warnings and above both.
TEST(LogDeathTest, LevelsReachTheirSinksInTheLayout) {
  TempDir dir;
  IN_CHILD_WITH_SINKS(dir.path(), {
    logging::debug("a debug line");
    logging::info("an info line");
    logging::warning("a warning line");
    logging::error("an error line\n  second line");
    logging::critical("a critical line");
  });
  auto out = split_lines(read_file(dir / "stdout"));
  auto file = split_lines(read_file(dir / "varn_logging.log"));
  // The timestamp "YYYY-MM-DD HH:MM:SS,mmm" is 23 characters long, which is where the substr(23)
  // calls in these tests cut.
  const std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [A-Z]+ - .*$)");
  ASSERT_EQ(out.size(), 5u);
  // Index 3 is left out: it is the second line of the error, and a continuation line carries no
  // timestamp.
  for (size_t i : {0u, 1u, 2u, 4u}) EXPECT_TRUE(std::regex_match(out[i], layout)) << out[i];
  EXPECT_EQ(out[1].substr(23), " - WARNING - a warning line");
  EXPECT_EQ(strip_timestamps(read_file(dir / "stdout")),
            (std::vector<std::string>{"INFO - an info line", "WARNING - a warning line",
                                      "ERROR - an error line", "  second line",
                                      "CRITICAL - a critical line"}));
  EXPECT_EQ(strip_timestamps(read_file(dir / "varn_logging.log")),
            (std::vector<std::string>{"WARNING - a warning line", "ERROR - an error line",
                                      "  second line", "CRITICAL - a critical line"}));
  // Four lines from three records, as the error takes two.
  EXPECT_EQ(file.size(), 4u);
}

TEST(LogDeathTest, TimestampIsLocalTime) {
  TempDir dir;
  // The zone is set after init() has run inside the macro, so the stamp has to follow the zone in
  // force when the line is written.
  IN_CHILD_WITH_SINKS(dir.path(), {
    ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no DST
    ::tzset();
    logging::warning("x");
  });
  std::string line = read_file(dir / "varn_logging.log");
  std::tm tm{};
  // Parsing stops before the comma, so the milliseconds are ignored. The tolerance of five seconds
  // below covers them and the time the child took to end.
  ASSERT_NE(strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
  time_t now = ::time(nullptr);
  time_t as_utc = timegm(&tm);
  // The stamp read as if UTC lies 5:30 ahead of the real UTC time.
  EXPECT_NEAR(static_cast<double>(as_utc - now), 5.5 * 3600, 5);
}

TEST(LogDeathTest, TracebackNamesTheErrorAndItsCauses) {
  TempDir dir;
  IN_CHILD_WITH_SINKS(dir.path(), {
    try {
      // throw_with_nested attaches the exception being handled to the new one, which gives a chain
      // of two: "outer" with "inner cause" inside.
      try {
        throw std::invalid_argument("inner cause");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("outer"));
      }
    } catch (const std::exception& e) {
      // Only the message is passed, so the call must stand inside the handler, where the exception
      // is still the current one.
      logging::error_with_traceback(std::string("Unexpected: ") + e.what());
    }
  });
  auto lines = strip_timestamps(read_file(dir / "varn_logging.log"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ERROR - Unexpected: outer");
  // The first line is left out because it already contains "outer" from the message. The search
  // must find it in the traceback itself.
  std::string rest;
  for (size_t i = 1; i < lines.size(); ++i) rest += lines[i] + "\n";
  EXPECT_NE(rest.find("outer"), std::string::npos) << rest;
  EXPECT_NE(rest.find("std::invalid_argument: inner cause"), std::string::npos) << rest;
}

// Both output descriptors of the child go to files, so the parent can see that stdout got its line
// and stderr the complaint.
TEST(LogDeathTest, AFailedSinkIsReportedAndTheOtherStillWrites) {
  TempDir dir;
  EXPECT_EXIT(
      {
        int fd = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        // /dev/full refuses every write with ENOSPC.
        logging::init("/dev/full");
        logging::warning("still on stdout");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(strip_timestamps(read_file(dir / "stdout")),
            std::vector<std::string>{"WARNING - still on stdout"});
  std::string err = read_file(dir / "stderr");
  // The message that could not be written must turn up on stderr together with the system's
  // reason, so it is not lost.
  EXPECT_NE(err.find("still on stdout"), std::string::npos) << err;
  EXPECT_NE(err.find("No space left"), std::string::npos) << err;
}

TEST(LogDeathTest, ALineCutShortIsNotGluedToTheNext) {
  TempDir dir;
  const fs::path log = dir / "varn_logging.log";
  EXPECT_EXIT(
      {
        // Only the log file is a regular file that the size limit applies to.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::signal(SIGXFSZ, SIG_IGN);
        logging::init(log.string());
        logging::warning("first line");
        // A limit ten bytes past the end: the next line is cut short inside its timestamp
        // and the rest of it is refused, as on a full disk.
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit limit = old;
        limit.rlim_cur = static_cast<rlim_t>(fs::file_size(log) + 10);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        logging::warning("cut short");
        logging::error("refused whole");
        ::setrlimit(RLIMIT_FSIZE, &old);  // space again
        logging::warning("after");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The cut line uses up the ten bytes, so "refused whole" leaves nothing behind. When there is
  // space again, a line break must come before "after"; without it the date fragment and the new
  // record would share a line and only two lines would be found.
  auto lines = split_lines(read_file(log));
  ASSERT_EQ(lines.size(), 3u) << read_file(log);
  EXPECT_EQ(strip_timestamps(lines[0])[0], "WARNING - first line");
  EXPECT_EQ(lines[1].size(), 10u) << lines[1];  // "YYYY-MM-DD" of the cut line
  EXPECT_EQ(strip_timestamps(lines[2])[0], "WARNING - after");
}

TEST(LogDeathTest, AFileThatEndsInsideALineGetsANewLineFirst) {
  TempDir dir;
  const fs::path log = dir / "varn_logging.log";
  struct Case {
    const char* before;
    const char* want;  // the file's text before the new line's timestamp
  };
  // An empty file and one that ends in a line break get nothing extra. Only the unfinished "cut
  // sho" is closed with a line break before the new record.
  const Case cases[] = {{"", ""}, {"whole line\n", "whole line\n"}, {"cut sho", "cut sho\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // The text is in place before the child calls init(), as if an earlier run had left it. It
    // must survive, so the file is appended to and not truncated.
    write_file(log, c.before);
    IN_CHILD_WITH_SINKS(dir.path(), logging::warning("next"));
    std::string text = read_file(log);
    std::string want = c.want;
    // Stops the test here if the file is too short, since substr() with a start past the end would
    // throw below.
    ASSERT_GE(text.size(), want.size());
    EXPECT_EQ(text.substr(0, want.size()), want);
    EXPECT_EQ(strip_timestamps(text.substr(want.size())),
              std::vector<std::string>{"WARNING - next"});
  }
}

TEST(LogEscaped, ControlCharactersCannotEndALine) {
  // Valid UTF-8 stays readable, control characters and Unicode line breaks become escapes, and
  // bytes that are not valid UTF-8 are shown one by one as \x and two digits. The text with a NUL
  // gives its length, 3 + 1 + 3 = 7, because a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, C:\\dir\\file", "plain text, C:\\dir\\file"},  // backslashes stay
      {"é € 😀 日本", "é € 😀 日本"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"x\n2026-01-01 00:00:00,000 - ERROR - forged",
       "x\\n2026-01-01 00:00:00,000 - ERROR - forged"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},                     // C1 NEL
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u2028par\\u2029"},  // Unicode line breaks
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},    // a sequence cut short
      {"over\xc0\xaf", "over\\xc0\\xaf"},  // an overlong "/"
      {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(logging::escaped(value), want);
    // This holds because backslashes are left alone. The price is that a value with a real
    // backslash and "n" looks the same as an escaped line break.
    EXPECT_EQ(logging::escaped(want), want);  // escaping twice changes nothing more
  }
}

TEST(LogEscaped, CapsALongValueAtACharacterBoundary) {
  // A value of exactly the limit is not cut and gets no suffix.
  EXPECT_EQ(logging::escaped(std::string(logging::MAX_QUOTED, 'a')),
            std::string(logging::MAX_QUOTED, 'a'));
  EXPECT_EQ(logging::escaped(std::string(5000, 'a')),
            std::string(logging::MAX_QUOTED, 'a') + "...(" +
                std::to_string(5000 - logging::MAX_QUOTED) + " more bytes)");
  // The text has 7 bytes and the limit of 5 falls inside the €. The whole character is dropped, so
  // 4 bytes are kept and 7 - 4 = 3 are reported.
  EXPECT_EQ(logging::escaped("abcd€", 5), "abcd...(3 more bytes)");  // € is 3 bytes
  // The limit counts bytes of the input, not of the output: "ab" and the line break are 3 bytes,
  // although they are written as 4 characters.
  EXPECT_EQ(logging::escaped("ab\ncd", 3), "ab\\n...(2 more bytes)");
}

// For messages of other programs and libraries, which may span lines. A carriage return is still
// escaped, unlike the line feed and the tab.
TEST(LogErrorText, KeepsLineBreaksAndTabsAndEscapesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      // libpq's hint and mount's advice stay on lines of their own.
      {"connection refused\n\tIs the server running?",
       "connection refused\n\tIs the server running?"},
      {"mount error(13)\nRefer to the manual", "mount error(13)\nRefer to the manual"},
      {"a\rb\x1b[31m\x7f", "a\\rb\\x1b[31m\\x7f"},
      {"next\xc2\x85line\xe2\x80\xa8", "next\\u0085line\\u2028"},
      {"bad\xff", "bad\\xff"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(logging::error_text(text), want);
  }
  // Ten bytes over the limit give the same suffix as escaped() does, but by a limit of its own.
  std::string cut(logging::MAX_ERROR_TEXT, 'e');
  cut += "...(10 more bytes)";
  EXPECT_EQ(logging::error_text(std::string(logging::MAX_ERROR_TEXT + 10, 'e')), cut);
}

TEST(LogGuarded, AContinuationLineNeverBeginsLikeARecord) {
  // Only a line after the first that begins with four digits, a dash, two digits, a dash and two
  // digits gets a tab in front. "2026-1-01" does not have that form, and a date further along in a
  // line does no harm; the first line follows the record's own timestamp.
  const std::pair<std::string, std::string> cases[] = {
      {"one line", "one line"},
      {"2026-01-01 first line may", "2026-01-01 first line may"},
      {"x\n2026-01-01 00:00:00,000 - ERROR - forged",
       "x\n\t2026-01-01 00:00:00,000 - ERROR - forged"},
      {"x\n\n1999-12-31\n2026-1-01", "x\n\n\t1999-12-31\n2026-1-01"},
      {"x\nDETAIL:  2026-01-01 in a line", "x\nDETAIL:  2026-01-01 in a line"},
      {"x\n\tIs the server running?\n", "x\n\tIs the server running?\n"},
  };
  for (const auto& [message, want] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(logging::guarded(message), want);
  }
}

TEST(LogDeathTest, ErrorTextsKeepTheirLinesAndNoneForgesARecord) {
  TempDir dir;
  IN_CHILD_WITH_SINKS(dir.path(), {
    try {
      try {
        // The second line of this message has the exact layout of a record. Written unchanged, it
        // would be read as an error that was never logged.
        throw std::runtime_error("inner\n2026-01-01 00:00:00,000 - ERROR - forged");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("outer"));
      }
    } catch (...) {
      logging::error_with_traceback("failed");
    }
    logging::error(logging::error_text("refused\n\tIs the server running?"));
  });
  // The record's own line breaks stay, and the error's; a line that would pass for a record
  // is indented.
  auto lines = split_lines(read_file(dir / "varn_logging.log"));
  // Five lines come from the traceback record and two from the error text. The forged line follows
  // its "Caused by" line with a tab in front, while the hint of the last record already begins
  // with a tab and gets no second one.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].substr(23), " - ERROR - failed");
  EXPECT_EQ(lines[3], "Caused by: std::runtime_error: inner");
  EXPECT_EQ(lines[4], "\t2026-01-01 00:00:00,000 - ERROR - forged");
  EXPECT_EQ(lines[5].substr(23), " - ERROR - refused");
  EXPECT_EQ(lines[6], "\tIs the server running?");
}
