#include "server/app/server_program.h"

int main(int argc, char** argv) { return zantrel::server::server_main(argc, argv); }
