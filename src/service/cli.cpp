#include "service/cli.h"

#include <cstdio>
#include <string_view>

#include "check/check.h"
#include "config/config.h"
#include "import/import.h"
#include "service/service.h"
#include "verify/sign.h"
#include "verify/verify.h"

namespace service {
namespace {

constexpr const char* USAGE =
    "Usage: svm-audit-collector [--config PATH] [--check]\n"
    "       svm-audit-collector [--config PATH] import [--svm NAME] FILE...\n"
    "       svm-audit-collector [--config PATH] verify [--svm NAME] [--since TIME] [--public-key "
    "FILE]\n"
    "       svm-audit-collector trail-keys PRIVATE_FILE PUBLIC_FILE\n"
    "       svm-audit-collector --help | --version\n"
    "\n"
    "Collects NetApp ONTAP SVM audit logs into the PostgreSQL table audit_events.\n"
    "Without a command it runs as a service in the working directory: it reads its\n"
    "configuration (config.json there, or --config PATH) at every use, logs to standard\n"
    "output and, from WARNING on, to varn_logging.log in the working directory, and stops\n"
    "in order on SIGINT or SIGTERM.\n"
    "\n"
    "  --config PATH            read the configuration from PATH instead of config.json of\n"
    "                           the working directory; comes before any command (the\n"
    "                           package's unit uses /etc/svm-audit-collector/config.json)\n"
    "  --check, --check-config  check the configuration, the database and table it\n"
    "                           names, each SVM entry's mount point and log; mounts,\n"
    "                           writes and inserts nothing. Exit 0 when all is well or\n"
    "                           only warned about, 1 with any problem.\n"
    "  import FILE...           read audit-log files already on disk (archives) into the\n"
    "                           table, each event once; see import --help\n"
    "  verify                   check that the stored trail is as it was stored: exit 0\n"
    "                           when intact, 1 otherwise; see verify --help\n"
    "  trail-keys               make the key pair that signs the trail's checkpoints\n"
    "  --help                   show this text\n"
    "  --version                show the version\n";

}  // namespace

int main(int argc, char** argv) {
  // The configuration's path, before the command: the one setting every command reads.
  if (argc >= 2 && std::string_view(argv[1]) == "--config") {
    if (argc == 2 || argv[2][0] == '\0') {
      std::fprintf(stderr, "svm-audit-collector: --config needs a file path\n\n%s", USAGE);
      return 2;
    }
    config::set_config_path(argv[2]);
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
  }
  if (argc <= 1) return run();
  std::string_view arg = argv[1];
  if (arg == "import") return importer::main(argc - 1, argv + 1);
  if (arg == "verify") return verify::main(argc - 1, argv + 1);
  if (arg == "trail-keys") return verify::keys_main(argc - 1, argv + 1);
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
