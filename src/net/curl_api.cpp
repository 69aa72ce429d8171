/*
 * Opens libcurl from libcurl.so.4 the first time api() is called and fills Api with its curl_*
 * entry points, one dlsym per slot, keeping the table in a static for the program's life. Unlike
 * the c-ares loader, no library-wide initialisation runs here: curl_global_init is only bound, and
 * callers run it through curl::global_init.
 */
#include "net/curl_api.h"

#include <dlfcn.h>

#include <string>

#include "common/errors.h"

namespace zantrel::net::curl {

namespace {

Api load() {
  // RTLD_NOW resolves all of the library's symbols at load, so a missing dependency fails here
  // rather than at some later call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw RuntimeError(std::string("libcurl could not be loaded: ") + (why != nullptr ? why : "libcurl.so.4"));
  }
  auto bind = [&](auto& slot, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) throw RuntimeError(std::string("libcurl has no ") + name);
    // Converting dlsym's void* to a function pointer is conditionally supported in C++ and is
    // allowed on POSIX.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  Api a{};
  bind(a.global_init, "curl_global_init");
  bind(a.easy_init, "curl_easy_init");
  bind(a.easy_setopt, "curl_easy_setopt");
  bind(a.easy_perform, "curl_easy_perform");
  bind(a.easy_getinfo, "curl_easy_getinfo");
  bind(a.easy_cleanup, "curl_easy_cleanup");
  bind(a.easy_strerror, "curl_easy_strerror");
  bind(a.easy_pause, "curl_easy_pause");
  bind(a.multi_init, "curl_multi_init");
  bind(a.multi_setopt, "curl_multi_setopt");
  bind(a.multi_add_handle, "curl_multi_add_handle");
  bind(a.multi_remove_handle, "curl_multi_remove_handle");
  bind(a.multi_socket_action, "curl_multi_socket_action");
  bind(a.multi_info_read, "curl_multi_info_read");
  bind(a.multi_cleanup, "curl_multi_cleanup");
  bind(a.share_init, "curl_share_init");
  bind(a.share_setopt, "curl_share_setopt");
  bind(a.share_cleanup, "curl_share_cleanup");
  bind(a.slist_append, "curl_slist_append");
  bind(a.slist_free_all, "curl_slist_free_all");
  bind(a.free, "curl_free");
  bind(a.url, "curl_url");
  bind(a.url_set, "curl_url_set");
  bind(a.url_get, "curl_url_get");
  bind(a.url_cleanup, "curl_url_cleanup");
  bind(a.url_dup, "curl_url_dup");
  bind(a.url_strerror, "curl_url_strerror");
  return a;
}

}  // namespace

const Api& api() {
  // As in cares::api(), a throw from load() leaves the static uninitialised, so each later call
  // retries the load.
  static const Api loaded = load();
  return loaded;
}

}  // namespace zantrel::net::curl
