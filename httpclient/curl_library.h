// libcurl, loaded after start-up instead of when the program starts: with the
// thirty-odd libraries it pulls in (TLS, LDAP, Kerberos, SSH, ...), loading it at start would
// take more than half of the server's start-up time (the stdio run loads it beside its session).
#pragma once

#include <curl/curl.h>

#include "common/result.h"

namespace http {

// The libcurl functions the HTTP layer calls.
struct CurlLibrary {
  decltype(&curl_global_init) globalInit;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_multi_init) multiInit;
  decltype(&curl_multi_setopt) multiSetopt;
  decltype(&curl_multi_add_handle) multiAddHandle;
  decltype(&curl_multi_remove_handle) multiRemoveHandle;
  decltype(&curl_multi_socket_action) multiSocketAction;
  decltype(&curl_multi_info_read) multiInfoRead;
  decltype(&curl_multi_cleanup) multiCleanup;
  decltype(&curl_multi_strerror) multiStrerror;
  decltype(&curl_share_init) shareInit;
  decltype(&curl_share_setopt) shareSetopt;
  decltype(&curl_share_cleanup) shareCleanup;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) urlCleanup;
  decltype(&curl_url_set) urlSet;
  decltype(&curl_url_get) urlGet;
  decltype(&curl_url_strerror) urlStrerror;
  decltype(&curl_free) free;
};

// Loads libcurl and runs curl_global_init, once per process; later calls return the same result.
// Safe to call from several threads at once.
Result<const CurlLibrary*> loadCurlLibrary();

}  // namespace http
