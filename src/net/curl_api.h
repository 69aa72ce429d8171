#pragma once
// libcurl, opened on the first call that needs it instead of at program
// start: libcurl and the TLS, Kerberos, LDAP and IDN libraries behind it are
// two dozen libraries that a program which never goes on the network (the
// console's --version, a local read with cached models) should not load.
//
// Call libcurl through these in place of the curl_* functions of the same
// name (curl_easy_setopt -> curl::easy_setopt); types and constants are
// libcurl's own. The first call throws RuntimeError naming the reason when
// libcurl cannot be loaded. Thread-safe as libcurl itself.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

namespace zantrel::net::curl {

struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_dup) url_dup;
  decltype(&::curl_url_strerror) url_strerror;
};

const Api& api();

inline CURLcode global_init(long flags) { return api().global_init(flags); }
inline CURL* easy_init() { return api().easy_init(); }
template <class T>
CURLcode easy_setopt(CURL* handle, CURLoption option, T value) {
  return api().easy_setopt(handle, option, value);
}
inline CURLcode easy_perform(CURL* handle) { return api().easy_perform(handle); }
template <class T>
CURLcode easy_getinfo(CURL* handle, CURLINFO info, T value) {
  return api().easy_getinfo(handle, info, value);
}
inline void easy_cleanup(CURL* handle) { api().easy_cleanup(handle); }
inline const char* easy_strerror(CURLcode code) { return api().easy_strerror(code); }
inline CURLcode easy_pause(CURL* handle, int bitmask) { return api().easy_pause(handle, bitmask); }
inline CURLM* multi_init() { return api().multi_init(); }
template <class T>
CURLMcode multi_setopt(CURLM* multi, CURLMoption option, T value) {
  return api().multi_setopt(multi, option, value);
}
inline CURLMcode multi_add_handle(CURLM* multi, CURL* handle) { return api().multi_add_handle(multi, handle); }
inline CURLMcode multi_remove_handle(CURLM* multi, CURL* handle) { return api().multi_remove_handle(multi, handle); }
inline CURLMcode multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
  return api().multi_socket_action(multi, socket, events, running);
}
inline CURLMsg* multi_info_read(CURLM* multi, int* left) { return api().multi_info_read(multi, left); }
inline CURLMcode multi_cleanup(CURLM* multi) { return api().multi_cleanup(multi); }
inline CURLSH* share_init() { return api().share_init(); }
template <class T>
CURLSHcode share_setopt(CURLSH* share, CURLSHoption option, T value) {
  return api().share_setopt(share, option, value);
}
inline CURLSHcode share_cleanup(CURLSH* share) { return api().share_cleanup(share); }
inline curl_slist* slist_append(curl_slist* list, const char* text) { return api().slist_append(list, text); }
inline void slist_free_all(curl_slist* list) { api().slist_free_all(list); }
inline void free(void* p) { api().free(p); }
inline CURLU* url() { return api().url(); }
inline CURLUcode url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
  return api().url_set(u, part, text, flags);
}
inline CURLUcode url_get(CURLU* u, CURLUPart part, char** text, unsigned int flags) {
  return api().url_get(u, part, text, flags);
}
inline void url_cleanup(CURLU* u) { api().url_cleanup(u); }
inline CURLU* url_dup(CURLU* u) { return api().url_dup(u); }
inline const char* url_strerror(CURLUcode code) { return api().url_strerror(code); }

}  // namespace zantrel::net::curl
