// What the service does with an XML log that is torn, written to while it is read, replaced
// by a file that looks the same, rotated at an awkward moment, or built to be expensive: the
// service binary against a real PostgreSQL with the shipped schema.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "config/config.h"
#include "support/db.h"
#include "support/ontap_log.h"
#include "support/service_runs.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

namespace {

constexpr std::string_view CLOSING = "</Events>";

// Writes `bytes` where the closing tag is, and the tag after them, in place (as ONTAP does).
void insert_before_end(const fs::path& log, const std::string& bytes) {
  std::string content = read_file(log);
  std::size_t end = content.rfind(CLOSING);
  ASSERT_NE(end, std::string::npos);
  std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(end));
  f << bytes << CLOSING << "\n";
}

// A 4663 event whose ObjectName is `id`, as OntapLog writes them, without its end tag.
std::string event_start(const std::string& id, const std::string& time) {
  return fmt::format(
      "<Event><System><Provider Name=\"NetApp-Security-Auditing\"/><EventID>4663</EventID>"
      "<EventName>Get Object Attributes</EventName><Version>1</Version><Source>CIFS</Source>"
      "<Level>0</Level><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords>"
      "<Result>Audit Success</Result><TimeCreated SystemTime=\"{}\"/><Correlation/>"
      "<Channel>Security</Channel><Computer>node1/svm1</Computer><Security/></System>"
      "<EventData><Data Name=\"SubjectUserName\">user</Data>"
      "<Data Name=\"ObjectName\">{}</Data>",
      time, id);
}

// The batch that stores `id` waits on the server until let_go; unlike hold_batch_at, the
// session then goes on and commits.
void hold_batch_until_let_go(TestDatabase& db, const std::string& id) {
  db.query(fmt::format(R"(
    CREATE TABLE hold (x int);
    INSERT INTO hold VALUES (1);
    CREATE FUNCTION hold_row() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.object_name = '{}' THEN
        WHILE EXISTS (SELECT 1 FROM hold) LOOP
          PERFORM pg_sleep(0.05);
        END LOOP;
      END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER hold_row BEFORE INSERT ON audit_events
      FOR EACH ROW EXECUTE FUNCTION hold_row();)",
                       id));
}

void let_go(TestDatabase& db) { db.query("DELETE FROM hold"); }

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return sorted(std::move(a));
}

class XmlReadFaults : public ::testing::Test {
 protected:
  TempDir work_;
  FakeBin bin_;
  fs::path svm_ = work_ / "svm1";
  OntapLog ontap_{svm_};
  TestDatabase db_;

  void SetUp() override {
    bin_.add("findmnt", "exit 0");
    bin_.add("mount", "echo 'mount: refused' >&2; exit 32");
    use_log("audit_last.xml");
  }

  void use_log(const std::string& log) const {
    Json entry{
        {"auditlog_svm", svm_.string()}, {"auditlog_mount", "filer:/svm1"}, {"auditlog_log", log}};
    write_file(work_ / "config.json",
               Json{{"database", db_.config_json()}, {"svms", {entry, END_ENTRY}}}.dump(2));
  }

  std::string read() { return read_once(work_.path()); }

  // The archives of the log, by name.
  std::vector<fs::path> archives() const {
    std::vector<fs::path> found;
    for (const auto& f : fs::directory_iterator(svm_)) {
      if (f.path().filename().string().starts_with("audit_D")) found.push_back(f.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

// WARNING lines of a run but the two about the configuration's last entry, which marks the end
// of a processing run for the tests.
int warnings(const std::string& out) {
  return count_occurrences(out, " - WARNING - ") -
         count_occurrences(out, " - WARNING - Skipping invalid config: ");
}

}  // namespace

TEST_F(XmlReadFaults, ATornRecordCostsThatRecordAlone) {
  struct Case {
    const char* name;
    // Writes the log and returns the file that holds the damage; the ids of damaged events,
    // and of one never finished, are left out of written().
    std::function<fs::path(OntapLog&)> damage;
    const char* error;  // what the one ERROR says after the file name
  };
  const Case cases[] = {
      {"torn at an element's end in the active log: the events after it nest inside it",
       [](OntapLog& log) {
         log.append(1);
         std::string torn = event_start("torn", "2026-12-01T08:00:00.0015Z");
         insert_before_end(log.active(), torn + "\n");  // cut after the ObjectName's end tag
         log.append(2);
         return log.active();
       },
       "mismatched tag"},
      {"a finished archive that ends inside an event",
       [this](OntapLog& log) {
         log.append(2);
         read();  // the archive is known before it is rotated
         log.append(2);
         log.append_partial();
         log.rotate();
         log.append(1);
         return archives().back();
       },
       "the file ends inside the record at byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    svm_ = dir / "svm1";
    OntapLog log(svm_);
    db_.query("TRUNCATE audit_events, audit_read_positions");
    use_log("audit_last.xml");
    fs::path damaged = c.damage(log);
    std::vector<std::string> want = log.written();
    std::string out = read();
    EXPECT_EQ(stored(db_), sorted(want)) << out;
    EXPECT_EQ(count_occurrences(out, " - ERROR - "), 1) << out;
    EXPECT_NE(out.find("ERROR - Error parsing XML file " + damaged.string() + ": " + c.error),
              std::string::npos)
        << out;
    // The damage is behind the position: the next read neither reports nor stores it again.
    log.append(1);
    out = read();
    want.push_back(log.written().back());
    EXPECT_EQ(stored(db_), sorted(want)) << out;
    EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
  }
}

TEST_F(XmlReadFaults, ATornRecordInAnUnfinishedActiveLogIsSkippedOnceTheLogIsAnArchive) {
  // The active log holds e1, e2 torn at an element's end, e3 and e4, and no closing tag yet:
  // e3 and e4 nest inside e2 until the file is finished, so the active log waits. Rotated, the
  // archive is read on from the stored position, whether it was before e2 or after e1 only.
  struct Case {
    const char* name;
    bool read_before;  // a cycle reads the log before the torn record is written
    bool read_torn;    // a cycle reads it while it ends unfinished
  };
  const Case cases[] = {
      {"read before and while torn", true, true},
      {"read only while torn", false, true},
      {"read only before: torn and rotated between two cycles", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    svm_ = dir / "svm1";
    OntapLog log(svm_);
    db_.query("TRUNCATE audit_events, audit_read_positions");
    use_log("audit_last.xml");
    log.append(1);
    if (c.read_before) read();
    std::uint64_t torn = log.append_torn(2);
    std::string out;
    if (c.read_torn) {
      for (int cycle = 0; cycle < 2; ++cycle) {  // the second finds the file as it was
        out = read();
        EXPECT_EQ(stored(db_), std::vector<std::string>{"e1"}) << out;
        EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
      }
    }
    log.rotate();
    log.append(1);
    out = read();
    EXPECT_EQ(stored(db_), sorted(log.written())) << out;
    EXPECT_EQ(count_occurrences(out, " - ERROR - "), 1) << out;
    EXPECT_NE(out.find(fmt::format("ERROR - Error parsing XML file {}: the file ends inside the "
                                   "record at byte {};",
                                   archives().back().string(), torn)),
              std::string::npos)
        << out;
    // Both files are behind their positions now.
    log.append(1);
    out = read();
    EXPECT_EQ(stored(db_), sorted(log.written())) << out;
    EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
  }
}

TEST_F(XmlReadFaults, ATornRecordInAnActiveLogThatStopsGrowingIsSkippedAtTheNextCycle) {
  // The first cycle waits for the unfinished record, as ONTAP may be writing it. The next one
  // finds the file as it was, and another record begun after that one: it is torn.
  ontap_.append(1);
  std::uint64_t torn = ontap_.append_torn(2);
  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output(END_LINE, 60s, 2)) << svc.out();
  EXPECT_EQ(stored(db_), std::vector<std::string>{"e1"}) << svc.out();
  EXPECT_EQ(count_occurrences(svc.out(), " - ERROR - "), 0) << svc.out();
  ASSERT_TRUE(svc.wait_for_output(END_LINE, 60s, 4)) << svc.out();
  EXPECT_EQ(stored(db_), sorted(ontap_.written())) << svc.out();
  EXPECT_EQ(count_occurrences(svc.out(), " - ERROR - "), 1) << svc.out();
  EXPECT_NE(svc.out().find(fmt::format("ERROR - Error parsing XML file {}: the file ends inside "
                                       "the record at byte {}; the damaged record is skipped "
                                       "and reading goes on at byte ",
                                       ontap_.active().string(), torn)),
            std::string::npos)
      << svc.out();
  // Rotated, the archive is behind its position: nothing of it is stored or reported again.
  ontap_.rotate();
  ontap_.append(1);
  ASSERT_TRUE(svc.wait_for_output(END_LINE, 60s, 6)) << svc.out();
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(10s), 0);
  EXPECT_EQ(stored(db_), sorted(ontap_.written())) << svc.out();
  EXPECT_EQ(count_occurrences(svc.out(), " - ERROR - "), 1) << svc.out();
}

TEST_F(XmlReadFaults, AnAppendWhileTheActiveLogIsReadLosesNothing) {
  // The first batch (5000 rows) is held on the server while the reader is in the file's last
  // piece (256 KiB), past the old closing tag; ONTAP writes new records over that tag
  // meanwhile, so the reader, let go, finds them where the document had ended.
  ontap_.append(5003);
  std::string content = read_file(ontap_.active());
  constexpr std::size_t PIECE = 256 * 1024;
  ASSERT_EQ(content.find("</Event>", content.find(">e5000<")) / PIECE, (content.size() - 1) / PIECE)
      << "the held batch must end in the file's last piece";
  hold_batch_until_let_go(db_, "e4990");
  std::string out;
  {
    ServiceProcess svc(work_.path());
    ASSERT_TRUE(batch_held(db_)) << svc.out();
    ontap_.append(40);
    let_go(db_);
    EXPECT_TRUE(svc.wait_for_output(END_LINE, 60s, 2)) << svc.out();
    svc.signal(SIGINT);
    EXPECT_EQ(svc.wait(10s), 0);
    out = svc.out();
  }
  out += read();
  EXPECT_EQ(stored(db_), sorted(ontap_.written())) << out;
  EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
}

TEST_F(XmlReadFaults, AnArchiveThatReusesAnInodeWithTheSameSizeIsRead) {
  ontap_.append(5);
  read();
  ontap_.append(9);
  ontap_.rotate();
  ontap_.append(1);
  read();
  fs::path old_archive = archives().back();
  // The archive is deleted and its inode goes to a new archive of the same size: other
  // events (a year later, other names), written later.
  std::string content = read_file(old_archive);
  std::string fresh = content;
  std::vector<std::string> renamed;
  for (std::size_t at = 0; (at = fresh.find(">e", at)) != std::string::npos; ++at) {
    fresh[at + 1] = 'r';
    renamed.push_back(fresh.substr(at + 1, fresh.find('<', at) - at - 1));
  }
  for (std::size_t at = 0; (at = fresh.find("=\"2026-", at)) != std::string::npos; ++at) {
    fresh.replace(at + 2, 4, "2027");
  }
  ASSERT_EQ(fresh.size(), content.size());
  fs::path new_archive = svm_ / "audit_D2026-12-01-T09-00-00_0000000999.xml";
  fs::rename(old_archive, new_archive);
  {
    std::ofstream f(new_archive, std::ios::binary | std::ios::trunc);  // the same inode
    f << fresh;
  }
  std::string out = read();
  EXPECT_EQ(stored(db_), joined(ontap_.written(), renamed)) << out;
  EXPECT_NE(out.find("- Reading archive " + new_archive.string()), std::string::npos) << out;
}

TEST_F(XmlReadFaults, AnArchiveWrittenInTheSecondOfTheNewestStoredEventIsNotOld) {
  // Another log of the SVM has stored events up to 08:00:00.003; this log is read for the
  // first time, and its archive was written half a second later.
  OntapLog other(svm_, "other");
  other.append(3);
  use_log("other_last.xml");
  read();
  ontap_.append(3, true);
  ontap_.rotate();
  fs::path archive = archives().back();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec =
      std::chrono::duration_cast<std::chrono::seconds>(
          (std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + std::chrono::hours{8})
              .time_since_epoch())
          .count();
  times[0].tv_nsec = times[1].tv_nsec = 500'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
  use_log("audit_last.xml");
  std::string out = read();
  EXPECT_EQ(stored(db_), joined(ontap_.written(), other.written())) << out;
  EXPECT_NE(out.find("- Reading archive " + archive.string()), std::string::npos) << out;
}

TEST_F(XmlReadFaults, ARotationBetweenListingAndOpeningTheActiveLogKeepsItsPosition) {
  ontap_.append(10000);
  read();
  // An archive the service has not read yet, read before the active log: its first batch is
  // held while ONTAP rotates the active log, which the service has listed but not opened.
  OntapLog restored(work_ / "restored");
  restored.append(5100, true);
  restored.rotate();
  fs::copy_file(restored.active().parent_path() / "audit_D2026-12-01-T08-01-00_0000000001.xml",
                svm_ / "audit_D2026-11-30-T08-00-00_0000000000.xml");
  hold_batch_until_let_go(db_, "e4990");
  std::string out;
  {
    ServiceProcess svc(work_.path());
    ASSERT_TRUE(batch_held(db_)) << svc.out();
    ontap_.rotate();
    ontap_.append(3);
    let_go(db_);
    EXPECT_TRUE(svc.wait_for_output(END_LINE, 60s, 2)) << svc.out();
    svc.signal(SIGINT);
    EXPECT_EQ(svc.wait(10s), 0);
    out = svc.out();
  }
  ASSERT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
  // The rotated log is finished from its position: nothing of it is read again.
  fs::path rotated = archives().back();
  out = read();
  EXPECT_EQ(stored(db_), joined(ontap_.written(), restored.written())) << out;
  // (It was read to its end before the rotation: it costs a stat, not a read from the start.)
  EXPECT_EQ(out.find("- Reading archive " + rotated.string() + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("- Already stored: "), std::string::npos) << out;
}

TEST_F(XmlReadFaults, NestedEventsAreOneWarningAndStallNothing) {
  // A tower of events, each inside the one before: those nested deep are skipped at their
  // start, and the outer ones once their elements pass the bound, so none is stored.
  constexpr int DEPTH = 3000;
  ontap_.append(2);
  std::string tower;
  for (int i = 0; i < DEPTH; ++i) {
    tower += event_start(fmt::format("h{}", i), "2026-12-01T08:00:00.002Z") + "</EventData>";
  }
  for (int i = 0; i < DEPTH; ++i) tower += "</Event>";
  insert_before_end(ontap_.active(), tower + "\n");
  ontap_.append(2);
  std::string out = read();
  EXPECT_EQ(stored(db_), sorted(ontap_.written())) << out;
  EXPECT_EQ(warnings(out), 1) << out;
  EXPECT_NE(out.find(fmt::format("WARNING - Skipping {} events of {}: nested in ", DEPTH,
                                 ontap_.active().string())),
            std::string::npos)
      << out;
  // Behind the position: neither read nor warned about again.
  ontap_.append(1);
  out = read();
  EXPECT_EQ(stored(db_), sorted(ontap_.written())) << out;
  EXPECT_EQ(warnings(out), 0) << out;
}
