/*
 * Passes the process's arguments to service::main and returns its status unchanged.
 */
#include "service/cli.h"

int main(int argc, char** argv) { return service::main(argc, argv); }
