/*
 * Picks one action from the first argument and returns its result as the exit status. The service,
 * the import and the check each run to their end inside the call made here, so no branch continues
 * into another. The same usage text serves as help on stdout and as the error on stderr.
 */
#include "service/cli.h"

#include <cstdio>
#include <string_view>

#include "check/check.h"
#include "import/import.h"
#include "service/service.h"

namespace service {
namespace {

constexpr const char* USAGE =
    "Usage: svm-audit-collector [--check | --help | --version]\n"
    "       svm-audit-collector import [--svm NAME] FILE...\n"
    "\n"
    "Collects NetApp ONTAP SVM audit logs into the PostgreSQL table audit_events.\n"
    "Without arguments it runs as a service in the working directory: it reads config.json\n"
    "there at every use, logs to standard output and, from WARNING on, to varn_logging.log,\n"
    "and stops in order on SIGINT or SIGTERM.\n"
    "\n"
    "  --check, --check-config  check config.json of the working directory, the database\n"
    "                           and table it names, each SVM entry's mount point and log;\n"
    "                           mounts, writes and inserts nothing. Exit 0 when all is\n"
    "                           well, 1 otherwise.\n"
    "  import FILE...           read audit-log files already on disk (archives) into the\n"
    "                           table, each event once; see import --help\n"
    "  --help                   show this text\n"
    "  --version                show the version\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) return run();
  std::string_view arg = argv[1];
  // Tested before the argc == 2 branches, as import takes arguments of its own. "import" moves
  // into the program name's place: `import --svm A f` arrives with argc 5 and is passed on with 4.
  if (arg == "import") return importer::main(argc - 1, argv + 1);
  // The option must stand alone: `--check x` has argc 3, matches no branch and ends with status 2.
  if (argc == 2 && (arg == "--check" || arg == "--check-config")) {
    return check::print(check::run_check(), stdout);
  }
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("svm-audit-collector %s\n", SVMAC_VERSION);
    return 0;
  }
  std::fprintf(stderr, "svm-audit-collector: unknown arguments starting with '%s'\n\n%s", argv[1],
               USAGE);
  return 2;
}

}  // namespace service
