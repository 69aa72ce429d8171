/*
 * Loads c-ares from libcares.so.2 on the first call to api(), binds each function pointer in Api
 * to the symbol of the same ares_* name, and runs ares_library_init before handing the table out.
 * The filled table is kept for the rest of the program, and any failure surfaces as RuntimeError.
 */
#include "net/cares_api.h"

#include <dlfcn.h>

#include <string>

#include "common/errors.h"

namespace zantrel::net::cares {

namespace {

Api load() {
  void* handle = ::dlopen("libcares.so.2", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw RuntimeError(std::string("c-ares could not be loaded: ") + (why != nullptr ? why : "libcares.so.2"));
  }
  // Casts each symbol to the exact pointer type of the slot it fills, so a missing name throws
  // before any slot is used.
  auto bind = [&](auto& slot, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) throw RuntimeError(std::string("c-ares has no ") + name);
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  Api a{};
  bind(a.library_init, "ares_library_init");
  bind(a.init_options, "ares_init_options");
  bind(a.destroy, "ares_destroy");
  bind(a.cancel, "ares_cancel");
  bind(a.set_servers_ports_csv, "ares_set_servers_ports_csv");
  bind(a.get_servers_ports, "ares_get_servers_ports");
  bind(a.free_data, "ares_free_data");
  bind(a.set_socket_functions, "ares_set_socket_functions");
  bind(a.getaddrinfo, "ares_getaddrinfo");
  bind(a.freeaddrinfo, "ares_freeaddrinfo");
  bind(a.timeout, "ares_timeout");
  bind(a.process_fd, "ares_process_fd");
  bind(a.strerror, "ares_strerror");
  // Runs only once every symbol is bound, so strerror can already name the failing code.
  if (const int rc = a.library_init(ARES_LIB_INIT_ALL); rc != ARES_SUCCESS)
    throw RuntimeError(std::string("c-ares could not be initialised: ") + a.strerror(rc));
  return a;
}

}  // namespace

const Api& api() {
  // A function-local static is initialised once, even across threads; when load() throws, the
  // static stays uninitialised and the next call tries again.
  static const Api loaded = load();
  return loaded;
}

}  // namespace zantrel::net::cares
