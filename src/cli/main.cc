/*
 * Hands the process arguments to the command-line runner and exits with its status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return tun::cli::run(argc, argv); }
