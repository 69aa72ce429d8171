#pragma once
// c-ares (the name lookups of the fetch loops, name_lookups.h), opened on
// the first lookup instead of at program start, as libcurl is
// (curl_api.h): a program that never looks a name up on a loop does not
// load it.
//
// Call c-ares through these in place of the ares_* functions of the same
// name (ares_getaddrinfo -> cares::getaddrinfo); types and constants are
// c-ares' own. The first call throws RuntimeError naming the reason when
// the library cannot be loaded. Thread-safe as c-ares itself (a channel is
// used by one thread at a time).
#include <ares.h>

namespace zantrel::net::cares {

struct Api {
  decltype(&::ares_library_init) library_init;
  decltype(&::ares_init_options) init_options;
  decltype(&::ares_destroy) destroy;
  decltype(&::ares_cancel) cancel;
  decltype(&::ares_set_servers_ports_csv) set_servers_ports_csv;
  decltype(&::ares_get_servers_ports) get_servers_ports;
  decltype(&::ares_free_data) free_data;
  decltype(&::ares_set_socket_functions) set_socket_functions;
  decltype(&::ares_getaddrinfo) getaddrinfo;
  decltype(&::ares_freeaddrinfo) freeaddrinfo;
  decltype(&::ares_timeout) timeout;
  decltype(&::ares_process_fd) process_fd;
  decltype(&::ares_strerror) strerror;
};

// Loaded and initialised (ares_library_init) once.
const Api& api();

inline int init_options(ares_channel* channel, ares_options* options, int mask) {
  return api().init_options(channel, options, mask);
}
inline void destroy(ares_channel channel) { api().destroy(channel); }
inline void cancel(ares_channel channel) { api().cancel(channel); }
inline int set_servers_ports_csv(ares_channel channel, const char* servers) {
  return api().set_servers_ports_csv(channel, servers);
}
inline int get_servers_ports(ares_channel channel, ares_addr_port_node** servers) {
  return api().get_servers_ports(channel, servers);
}
inline void free_data(void* data) { api().free_data(data); }
inline void set_socket_functions(ares_channel channel, const ares_socket_functions* functions, void* user) {
  api().set_socket_functions(channel, functions, user);
}
inline void getaddrinfo(ares_channel channel, const char* name, const char* service, const ares_addrinfo_hints* hints,
                        ares_addrinfo_callback callback, void* arg) {
  api().getaddrinfo(channel, name, service, hints, callback, arg);
}
inline void freeaddrinfo(ares_addrinfo* found) { api().freeaddrinfo(found); }
inline timeval* timeout(ares_channel channel, timeval* most, timeval* tv) { return api().timeout(channel, most, tv); }
inline void process_fd(ares_channel channel, ares_socket_t read_fd, ares_socket_t write_fd) {
  api().process_fd(channel, read_fd, write_fd);
}
inline const char* strerror(int code) { return api().strerror(code); }

}  // namespace zantrel::net::cares
