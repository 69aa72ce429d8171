/*
 * Hands the arguments after the program name to the console entry and returns its exit status.
 */
#include "cli/main_entry.h"

int main(int argc, char** argv) { return zantrel::cli::console_main(argc, argv); }
