// What a chunk of an EVTX file costs to read as the service reads it (framing, binary XML,
// event walk, rows), per KiB of file: ordinary chunks beside hostile ones, which the
// decoder's budget per chunk ends.
//
//   evtx_chunk_bench [--keep=DIR] [benchmark flags]
//       --keep=DIR: the files are made in DIR and kept (seeds for scripts/fuzz-evtx, say).
//       EvtxChunks/ordinary: 16 chunks of 4663 events as ONTAP writes them (values typed);
//       EvtxChunks/<hostile>: 16 chunks, each full of one kind of hostile record: a template
//           fanning out 500 x 500, templates 7 deep fanning out 7 ways, a template that repeats
//           a 20,000-character name, an array of 12,000 items in another one.
//       Then each case's time per KiB and its multiple of the ordinary chunks' time, and the
//       peak RSS of the process. The hostile chunks' ERROR lines go to stderr.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "auditlog/evtx.h"
#include "auditlog/evtx_log.h"
#include "auditlog/log_file.h"
#include "bench_support.h"
#include "best_runs.h"
#include "evtx_writer.h"
#include "support/binxml_bytes.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t CHUNKS = 16;

fs::path g_dir;
std::map<std::string, std::uint64_t> g_sizes;  // file size by case

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, std::uint32_t(v));
  put32(p + 4, std::uint32_t(v >> 32));
}

// A file of CHUNKS chunks, each as many records as fit of the binary XML that `make` writes
// at a chunk offset (`first`: where the chunk's first record's XML begins).
std::string hostile_file(
    const std::string& name,
    const std::function<std::vector<std::uint8_t>(std::uint32_t at, std::uint32_t first)>& make) {
  std::vector<std::uint8_t> file(evtx::FILE_HEADER_SIZE + CHUNKS * evtx::CHUNK_SIZE);
  std::memcpy(file.data(), "ElfFile", 8);
  put32(&file[32], 128);
  file[36] = 1;
  file[38] = 3;
  file[41] = 0x10;
  file[42] = std::uint8_t(CHUNKS);
  put32(&file[124], std::uint32_t(::crc32(0, file.data(), 120)));
  std::uint64_t number = 1;
  for (std::size_t i = 0; i < CHUNKS; ++i) {
    std::uint8_t* c = &file[evtx::FILE_HEADER_SIZE + i * evtx::CHUNK_SIZE];
    std::memcpy(c, "ElfChnk", 8);
    const std::uint64_t first_number = number;
    std::uint32_t at = evtx::CHUNK_HEADER_SIZE, last = at;
    for (;;) {
      std::vector<std::uint8_t> xml = make(at + 24, evtx::CHUNK_HEADER_SIZE + 24);
      std::uint32_t size = std::uint32_t(24 + xml.size() + 4);
      size = (size + 7) / 8 * 8;
      if (at + size > evtx::CHUNK_SIZE) break;
      put32(c + at, 0x2a2a);
      put32(c + at + 4, size);
      put64(c + at + 8, number++);
      std::memcpy(c + at + 24, xml.data(), xml.size());
      put32(c + at + size - 4, size);
      last = at;
      at += size;
    }
    put64(c + 8, first_number);
    put64(c + 16, number - 1);
    put64(c + 24, first_number);
    put64(c + 32, number - 1);
    put32(c + 40, 128);
    put32(c + 44, last);
    put32(c + 48, at);
    put32(c + 52, std::uint32_t(::crc32(0, c + 512, at - 512)));
    std::uint32_t crc = std::uint32_t(::crc32(0, c, 120));
    put32(c + 124, std::uint32_t(::crc32(crc, c + 128, 384)));
  }
  std::string path = (g_dir / (name + ".evtx")).string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  return path;
}

std::string ordinary_file() {
  using evtx_writer::Element;
  Element system{"System", {}, "", {}, ""};
  system.children.push_back({"EventID", {}, "4663", {}, ""});
  system.children.push_back(
      {"TimeCreated",
       {{"SystemTime", "", evtx_writer::filetime_from_unix_micros(1767225600LL * 1000000)}},
       "",
       {},
       ""});
  system.children.push_back({"Computer", {}, "svm1", {}, ""});
  Element data{"EventData", {}, "", {}, ""};
  const char* names[] = {"SubjectUserSid", "SubjectUserName", "SubjectDomainName",
                         "ObjectServer",   "ObjectType",      "ObjectName",
                         "HandleID",       "AccessList",      "AccessMask"};
  for (const char* n : names) {
    data.children.push_back({"Data", {{"Name", n, {}}}, std::string(n) + "-value", {}, ""});
  }
  Element event{
      "Event", {{"xmlns", std::string(evtx::EVENT_NAMESPACE_URI), {}}}, "", {system, data}, ""};
  std::string path = (g_dir / "ordinary.evtx").string();
  evtx_writer::Options options{0, 1};
  options.windows_types = true;
  evtx_writer::Writer w(path, options);
  while (w.chunk_count() <= CHUNKS) w.add(event, 0);
  w.finish();
  return path;
}

void read_file(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    std::size_t rows = 0;
    auditlog::read_evtx_log(
        auditlog::LogFile(path), {},
        [&](std::vector<events::EventRow>& batch, const auto&) { rows += batch.size(); });
    benchmark::DoNotOptimize(rows);
  }
}

// Prints the usual table, then each case's time per KiB against the ordinary chunks'.
class PerKiBReporter : public bench::BestRunReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ordinary = times_.find("EvtxChunks/ordinary");
    if (ordinary == times_.end()) return;
    auto per_kib = [](const std::string& name, double seconds) {
      return seconds * 1e6 / (double(g_sizes[name]) / 1024);
    };
    const double base = per_kib(ordinary->first, ordinary->second.cpu);
    std::printf("\n%-40s %14s %12s\n", "", "us/KiB (cpu)", "x ordinary");
    for (const auto& [name, t] : times_) {
      std::printf("%-40s %14.2f %12.1f\n", name.c_str(), per_kib(name, t.cpu),
                  per_kib(name, t.cpu) / base);
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak RSS %.1f MB\n", double(usage.ru_maxrss) / 1024);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string keep = bench::take_flag(argc, argv, "keep");
  g_dir = keep.empty()
              ? fs::temp_directory_path() / ("evtx_chunk_bench." + std::to_string(::getpid()))
              : fs::path(keep);
  fs::create_directories(g_dir);
  using testing_support::Bin;
  struct Case {
    std::string name;
    std::string path;
  };
  std::vector<Case> cases = {
      {"EvtxChunks/ordinary", ordinary_file()},
      {"EvtxChunks/fan_out_500x500",
       hostile_file("fan_out", [](std::uint32_t at,
                                  std::uint32_t) { return testing_support::fan_out(at, 500, 2); })},
      {"EvtxChunks/templates_7_deep_7_ways",
       hostile_file("deep", [](std::uint32_t at,
                               std::uint32_t) { return testing_support::fan_out(at, 7, 7); })},
      {"EvtxChunks/long_name_20000",
       hostile_file("long_name",
                    [](std::uint32_t at, std::uint32_t first) {
                      if (at == first) return testing_support::long_names(at, 20000, 300);
                      Bin r(at);
                      return r.fragment().instance_of(first + 14).values({}).eof().bytes();
                    })},
      {"EvtxChunks/array_in_array",
       hostile_file("arrays",
                    [](std::uint32_t at, std::uint32_t) {
                      Bin r(at);
                      r.fragment();
                      Bin b(r.pos() + 10 + 24);
                      b.fragment().open(u"A").close_start().sub(0, 0x81);
                      b.open(u"B").close_start().sub(1, 0x81).end().end().eof();
                      std::uint32_t definition;
                      const std::vector<std::uint8_t> items(24000, 0);
                      return r.instance(b.bytes(), definition)
                          .values({{0x81, items}, {0x81, items}})
                          .eof()
                          .bytes();
                    })},
  };
  benchmark::Initialize(&argc, argv);
  for (const Case& c : cases) {
    g_sizes[c.name] = fs::file_size(c.path);
    benchmark::RegisterBenchmark(c.name.c_str(), read_file, c.path)->Unit(benchmark::kMillisecond);
  }
  PerKiBReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (keep.empty()) fs::remove_all(g_dir);
  return 0;
}
