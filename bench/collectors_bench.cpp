// Several collectors on one database: N processes of the service binary (default 8), each
// with the same configuration of every entry in DIR, dividing the entries among themselves.
// Measured in one run:
//   Shares           each collector's share once all have joined, against E/N;
//   TakeoverAfterKill  one collector killed (SIGKILL): seconds until every entry it read has
//                    been read again by the others, and how many of their cycles began
//                    meanwhile;
//   TakeoverAfterCut one collector's connections black-holed (a proxy in front of the server
//                    stops forwarding without closing): the same, bounded by the keepalives
//                    and tcp_user_timeout of its sessions.
//
// usage: collectors_bench BINARY DIR [--collectors N] [--keepalive-bound SECONDS]
//   BINARY is the service; DIR holds one directory per entry with audit_last.xml in it, each
//   a mount point (or findmnt faked on PATH). The database comes from PGHOST, PGPORT, PGUSER,
//   PGPASSWORD and PGDATABASE, and must hold the shipped schema. --keepalive-bound sets the
//   keepalives of every collector so that a vanished session ends within about that many
//   seconds (default: the service's own, about a minute).
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config/config.h"
#include "support/cut_proxy.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string RUN_START = "[TASK] Starting scheduled processing run...";
const std::string RUN_END = "Skipping invalid config: {\"auditlog_svm\":\"end\"}";
const std::string LEFT = "- Read by another collector of the fleet";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The processing runs that a collector's output shows complete: when each began (its offset
// in the output), and the SVMs it read.
struct Run {
  std::size_t begun_at = 0;
  std::set<std::string> read;
};

std::vector<Run> runs(const std::string& out) {
  std::vector<Run> done;
  std::optional<Run> run;
  std::string current;
  const std::string process = "[PROCESS] SVM: ";
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) break;  // a line being written
    std::string_view line(out.data() + at, end - at);
    if (line.find(RUN_START) != std::string::npos) {
      run.emplace();
      run->begun_at = at;
    } else if (run) {
      if (auto p = line.find(process); p != std::string::npos) {
        auto from = p + process.size();
        current = std::string(line.substr(from, line.find(", Log: ", from) - from));
        run->read.insert(current);
      } else if (line.find(LEFT) != std::string::npos) {
        run->read.erase(current);
      } else if (line.find(RUN_END) != std::string::npos) {
        done.push_back(std::move(*run));
        run.reset();
      }
    }
    at = end + 1;
  }
  return done;
}

class Collector {
 public:
  Collector(const std::string& binary, const fs::path& home) : out_(home / "out.log") {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::chdir(home.c_str()) != 0) ::_exit(127);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Collector() { stop(SIGKILL); }
  void stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string out() const { return read_all(out_); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

struct Fleet {
  std::vector<std::unique_ptr<Collector>> collectors;
  std::vector<bool> alive;

  // Waits until every live collector other than `gone` has finished a run that began after
  // `since` (offsets into each output) and read one of `entries`, until all of `entries`
  // are read. Returns the seconds from `start`, and the most runs any of them began meanwhile.
  std::pair<double, std::size_t> taken_over(const std::set<std::string>& entries,
                                            const std::vector<std::size_t>& since,
                                            Clock::time_point start, Clock::duration limit) {
    for (;;) {
      std::set<std::string> left = entries;
      std::size_t most_runs = 0;
      for (std::size_t i = 0; i < collectors.size(); ++i) {
        if (!alive[i]) continue;
        std::size_t begun = 0;
        for (const Run& run : runs(collectors[i]->out())) {
          if (run.begun_at < since[i]) continue;
          ++begun;
          bool useful = false;
          for (const auto& svm : run.read) useful |= left.erase(svm) > 0;
          if (useful) most_runs = std::max(most_runs, begun);
        }
      }
      auto elapsed = Clock::now() - start;
      if (left.empty()) return {std::chrono::duration<double>(elapsed).count(), most_runs};
      if (elapsed > limit) {
        std::fprintf(stderr, "%zu entries not taken over after %.0f s\n", left.size(),
                     std::chrono::duration<double>(elapsed).count());
        std::exit(1);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::vector<std::size_t> output_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& c : collectors) sizes.push_back(c->out().size());
    return sizes;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BINARY DIR [--collectors N] [--keepalive-bound SECONDS]\n",
                 argv[0]);
    return 2;
  }
  std::string binary = fs::absolute(argv[1]);
  std::size_t count = 8;
  std::optional<int> bound;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--collectors") count = std::stoul(argv[i + 1]);
    if (flag == "--keepalive-bound") bound = std::stoi(argv[i + 1]);
  }
  config::Json svms = config::Json::array();
  for (const auto& dir : fs::directory_iterator(fs::absolute(argv[2]))) {
    if (!fs::exists(dir.path() / "audit_last.xml")) continue;
    svms.push_back({{"auditlog_svm", dir.path().string()},
                    {"auditlog_mount", "bench:/" + dir.path().filename().string()},
                    {"auditlog_log", "audit_last.xml"}});
  }
  const std::size_t entries = svms.size();
  if (entries == 0 || count < 3) {
    std::fprintf(stderr, "no DIR/*/audit_last.xml, or fewer than 3 collectors\n");
    return 2;
  }
  // Its skip line marks the end of each processing run.
  svms.push_back({{"auditlog_svm", "end"}});

  config::Json db = bench::database_from_env();
  if (bound) {
    // Idle, then probes a second apart: ended within about `bound` seconds.
    int idle = std::max(1, *bound - 3);
    db.update({{"keepalives_idle", idle},
               {"keepalives_interval", 1},
               {"keepalives_count", 3},
               {"tcp_user_timeout", *bound * 1000}});
  }
  // The last collector goes through a proxy that can black-hole it (a proxy that cuts on a
  // string no client sends).
  testing_support::CutProxy proxy("\x01never sent\x02", testing_support::CutProxy::Cut::black_hole);

  std::string work = fs::temp_directory_path() / "svmac-collectors-bench-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return 1;
  Fleet fleet;
  auto started = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    fs::path home = fs::path(work) / fmt::format("collector{}", i);
    fs::create_directories(home);
    config::Json database = i + 1 == count ? proxy.route(db) : db;
    std::ofstream(home / "config.json")
        << config::Json{{"database", database}, {"svms", svms}}.dump();
    fleet.collectors.push_back(std::make_unique<Collector>(binary, home));
    fleet.alive.push_back(true);
  }

  // Shares: the line each collector logs when its share changes, once all have joined.
  const std::string joined =
      fmt::format("Fleet: {} collectors share {} entries; this one reads ", count, entries);
  std::vector<std::size_t> share(count, 0);
  for (bool all = false; !all;) {
    all = true;
    for (std::size_t i = 0; i < count; ++i) {
      std::string out = fleet.collectors[i]->out();
      auto at = out.rfind(joined);
      if (at == std::string::npos) {
        all = false;
        continue;
      }
      share[i] = std::stoul(out.substr(at + joined.size()));
    }
    if (Clock::now() - started > 5min) {
      std::fprintf(stderr, "the collectors did not all join within 5 minutes\n");
      return 1;
    }
    if (!all) std::this_thread::sleep_for(100ms);
  }
  double even = static_cast<double>(entries) / static_cast<double>(count);
  auto [low, high] = std::minmax_element(share.begin(), share.end());
  std::fprintf(stderr, "%zu collectors on %zu entries, all joined after %.1f s\n", count, entries,
               std::chrono::duration<double>(Clock::now() - started).count());
  std::fprintf(stderr, "Shares:            ");
  for (std::size_t s : share) std::fprintf(stderr, " %zu", s);
  std::fprintf(stderr, "  (min %zu, max %zu; %.2f each would be even, +-25%% is %.2f..%.2f)\n",
               *low, *high, even, even * 0.75, even * 1.25);
  // One more run each, so that every collector reads by the division of all of them.
  std::this_thread::sleep_for(11s);

  // The entries of a collector: those its last complete run read.
  auto last_share = [&](std::size_t i) { return runs(fleet.collectors[i]->out()).back().read; };

  std::set<std::string> killed = last_share(0);
  auto since = fleet.output_sizes();
  auto kill_at = Clock::now();
  fleet.collectors[0]->stop(SIGKILL);
  fleet.alive[0] = false;
  auto [kill_s, kill_runs] = fleet.taken_over(killed, since, kill_at, 5min);
  std::fprintf(stderr,
               "TakeoverAfterKill: %zu entries read by the others %.1f s after the kill, in the "
               "%zu. cycle they began since\n",
               killed.size(), kill_s, kill_runs);

  std::this_thread::sleep_for(11s);
  std::set<std::string> cut = last_share(count - 1);
  since = fleet.output_sizes();
  auto cut_at = Clock::now();
  proxy.black_hole_all();
  fleet.alive[count - 1] = false;
  auto [cut_s, cut_runs] = fleet.taken_over(cut, since, cut_at, 10min);
  std::fprintf(stderr,
               "TakeoverAfterCut:  %zu entries read by the others %.1f s after the cut, in the "
               "%zu. cycle they began since\n",
               cut.size(), cut_s, cut_runs);

  for (std::size_t i = 1; i < count; ++i)
    fleet.collectors[i]->stop(i + 1 == count ? SIGKILL : SIGINT);
  if (const char* keep = std::getenv("COLLECTORS_BENCH_LOGS")) {
    for (std::size_t i = 0; i < count; ++i) {
      fs::copy_file(fs::path(work) / fmt::format("collector{}", i) / "out.log",
                    fs::path(keep) / fmt::format("collector{}.log", i),
                    fs::copy_options::overwrite_existing);
    }
  }
  fs::remove_all(work);
  return 0;
}
