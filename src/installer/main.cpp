/*
 * Program entry: passes the command line to pkg_main and returns its exit code.
 */
#include "installer/pkg_command.h"

int main(int argc, char** argv) { return zantrel::installer::pkg_main(argc, argv); }
