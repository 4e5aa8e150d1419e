/*
 * Opens libcurl at run time and fills a table of function pointers through which the library is
 * then called. loadCurlLibrary runs load() under a once flag and keeps the outcome, whether a
 * table or an error. Within load(), the symbols are looked up first and the global initialisation
 * follows, itself called through the table. Callers receive a pointer to static storage and do not
 * own it.
 */
#include "httpclient/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string_view>

namespace http {
namespace {

// The ABI the headers describe (libcurl4); the program is built against its development files.
constexpr const char* kCurlSoname = "libcurl.so.4";

// Function is deduced from the table's field, so the cast takes its type from the libcurl header's
// declaration. When the symbol is absent, the field stays untouched and `missing` receives the
// name for the error message.
template <class Function>
bool resolve(void* library, const char* name, Function& function, std::string& missing) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    missing = name;
    return false;
  }
  function = reinterpret_cast<Function>(symbol);
  return true;
}

Result<const CurlLibrary*> load() {
  // Static because its address is returned and must outlive this call.
  static CurlLibrary curl;
  // Never closed: handles and callbacks of libcurl live until the process ends.
  void* library = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return makeError(fmt::format("cannot load {}: {}", kCurlSoname, dlerror()));
  std::string missing;
  // The && chain stops at the first absent symbol, so `missing` names that one, and a partly
  // filled table is never returned.
  bool complete = resolve(library, "curl_global_init", curl.globalInit, missing) &&
                  resolve(library, "curl_easy_init", curl.easyInit, missing) &&
                  resolve(library, "curl_easy_cleanup", curl.easyCleanup, missing) &&
                  resolve(library, "curl_easy_setopt", curl.easySetopt, missing) &&
                  resolve(library, "curl_easy_getinfo", curl.easyGetinfo, missing) &&
                  resolve(library, "curl_easy_strerror", curl.easyStrerror, missing) &&
                  resolve(library, "curl_multi_init", curl.multiInit, missing) &&
                  resolve(library, "curl_multi_setopt", curl.multiSetopt, missing) &&
                  resolve(library, "curl_multi_add_handle", curl.multiAddHandle, missing) &&
                  resolve(library, "curl_multi_remove_handle", curl.multiRemoveHandle, missing) &&
                  resolve(library, "curl_multi_socket_action", curl.multiSocketAction, missing) &&
                  resolve(library, "curl_multi_info_read", curl.multiInfoRead, missing) &&
                  resolve(library, "curl_multi_cleanup", curl.multiCleanup, missing) &&
                  resolve(library, "curl_multi_strerror", curl.multiStrerror, missing) &&
                  resolve(library, "curl_share_init", curl.shareInit, missing) &&
                  resolve(library, "curl_share_setopt", curl.shareSetopt, missing) &&
                  resolve(library, "curl_share_cleanup", curl.shareCleanup, missing) &&
                  resolve(library, "curl_url", curl.url, missing) &&
                  resolve(library, "curl_url_cleanup", curl.urlCleanup, missing) &&
                  resolve(library, "curl_url_set", curl.urlSet, missing) &&
                  resolve(library, "curl_url_get", curl.urlGet, missing) &&
                  resolve(library, "curl_url_strerror", curl.urlStrerror, missing) &&
                  resolve(library, "curl_free", curl.free, missing);
  if (!complete) return makeError(fmt::format("cannot load {}: no {}", kCurlSoname, missing));
  if (CURLcode rc = curl.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return makeError(fmt::format("cannot initialise {}: {}", kCurlSoname, curl.easyStrerror(rc)));
  }
  return &curl;
}

}  // namespace

Result<const CurlLibrary*> loadCurlLibrary() {
  static std::once_flag once;
  // A failure is stored as well: later calls get the same error without trying to load again.
  static std::optional<Result<const CurlLibrary*>> loaded;
  // Concurrent callers wait here until the first has finished, so `loaded` holds a value when it
  // is read below.
  std::call_once(once, [] { loaded.emplace(load()); });
  return *loaded;
}

}  // namespace http
