#pragma once
// The server entry program:
//
//   za-anpr-server [--host HOST] [--port PORT] [--config FILE] [--print-setup]
//
// Loads the settings (FILE, else server_config.yaml in the configuration
// folder; --host and --port replace the `server` section's host and port),
// sets the process up for serving (serving_process.h; --print-setup prints
// what is then in force and exits 0), builds the application, runs its start-up, binds and serves until SIGINT
// or SIGTERM, then runs the shut-down. Log lines go to standard output,
// each written and flushed whole. A failed start-up or bind prints
// "Error: <reason>" on standard error and exits 1 (after the shut-down when
// the start-up had completed); a normal stop exits 0; bad arguments exit 2.
namespace zantrel::server {

int server_main(int argc, char** argv);

}  // namespace zantrel::server
