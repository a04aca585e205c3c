// The command line. Without a command the process is the service; --help, --version,
// --check (alias --check-config) and the import command each do one thing and exit.
// "--config PATH" first names the configuration file for all of them.
#pragma once

namespace service {

// Dispatches on the arguments, after a leading "--config PATH" is taken as the configuration
// file (a missing or empty PATH is a usage error): none runs service::run(); --check runs
// the configuration check (exit 0 when all is well, 1 otherwise); "import" hands the
// arguments after it to importer::main (its exit status); --help and --version print to
// stdout (exit 0). Anything else is a usage error on stderr (exit 2).
int main(int argc, char** argv);

}  // namespace service
