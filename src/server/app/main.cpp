#include "server/app/server_program.h"

// The heap's settings are in heap_config.cpp, linked beside this file.
int main(int argc, char** argv) { return zantrel::server::server_main(argc, argv); }
