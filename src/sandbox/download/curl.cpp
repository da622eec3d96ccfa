/*
 * Binds libcurl's entry points at run time and wraps each in a function that first makes sure the
 * library is usable. The first call to reach ready() runs load(), which opens the library, fills
 * the shared function table and initialises libcurl. Later calls only read that table, so it needs
 * no lock of its own. When loading failed, the wrappers answer with an error code, a null or a
 * fixed text instead of calling through a null pointer.
 */
#include "sandbox/download/curl.hpp"

#include <dlfcn.h>

#include <mutex>

namespace harborvault::sandbox::download::curl {
namespace {

struct Api {
  // Starts as a failure, so load() can return early at any step and still leave the table marked
  // unusable.
  CURLcode loaded = CURLE_FAILED_INIT;
  std::string error;
  // decltype does not evaluate its operand, so these take their types from the header without
  // making the binary link against libcurl.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  SetoptFn easy_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

Api api;
std::once_flag loadOnce;

// F is deduced from the table field, which gives the untyped dlsym result the right signature.
template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (out == nullptr) {
    api.error = std::string("libcurl lacks ") + name;
    return false;
  }
  return true;
}

void load() {
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a transfer. The
  // handle is never closed, so the bound pointers stay valid.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    api.error = std::string("failed to load libcurl: ") + (why != nullptr ? why : "unknown error");
    return;
  }
  // The chain stops at the first missing symbol, and that is the one the error names.
  bool ok = bind(lib, "curl_global_init", api.global_init) && bind(lib, "curl_easy_init", api.easy_init) &&
            bind(lib, "curl_easy_cleanup", api.easy_cleanup) && bind(lib, "curl_easy_reset", api.easy_reset) &&
            bind(lib, "curl_easy_perform", api.easy_perform) && bind(lib, "curl_easy_strerror", api.easy_strerror) &&
            bind(lib, "curl_easy_setopt", api.easy_setopt) && bind(lib, "curl_slist_append", api.slist_append) &&
            bind(lib, "curl_slist_free_all", api.slist_free_all) && bind(lib, "curl_free", api.free) &&
            bind(lib, "curl_url", api.url) && bind(lib, "curl_url_cleanup", api.url_cleanup) &&
            bind(lib, "curl_url_get", api.url_get) && bind(lib, "curl_url_set", api.url_set) &&
            bind(lib, "curl_url_strerror", api.url_strerror);
  if (!ok) return;  // the library stays loaded; nothing calls into it
  // curl_global_init is not thread-safe; call_once keeps it to one thread.
  api.loaded = api.global_init(CURL_GLOBAL_DEFAULT);
  if (api.loaded != CURLE_OK) api.error = api.easy_strerror(api.loaded);
}

const Api& ready() {
  // load() returns normally on failure too, so a failed attempt counts as done and is not
  // repeated.
  std::call_once(loadOnce, load);
  return api;
}

bool usable() { return ready().loaded == CURLE_OK; }

}  // namespace

CURLcode Load(std::string* error) {
  const Api& a = ready();
  if (a.loaded != CURLE_OK && error != nullptr) *error = a.error;
  return a.loaded;
}

CURL* easy_init() { return usable() ? api.easy_init() : nullptr; }
void easy_cleanup(CURL* c) {
  // Null is tested first, so releasing an empty handle does not load the library.
  if (c != nullptr && usable()) api.easy_cleanup(c);
}
void easy_reset(CURL* c) {
  if (c != nullptr && usable()) api.easy_reset(c);
}
CURLcode easy_perform(CURL* c) { return usable() ? api.easy_perform(c) : CURLE_FAILED_INIT; }
const char* easy_strerror(CURLcode rc) { return usable() ? api.easy_strerror(rc) : "libcurl is not available"; }
// Variadic arguments cannot be forwarded, so the pointer itself is handed out for the header's
// template to call.
SetoptFn setoptFunction() { return usable() ? api.easy_setopt : nullptr; }
curl_slist* slist_append(curl_slist* list, const char* line) {
  return usable() ? api.slist_append(list, line) : nullptr;
}
void slist_free_all(curl_slist* list) {
  if (list != nullptr && usable()) api.slist_free_all(list);
}
void free(void* p) {
  if (p != nullptr && usable()) api.free(p);
}
CURLU* url() { return usable() ? api.url() : nullptr; }
void url_cleanup(CURLU* u) {
  if (u != nullptr && usable()) api.url_cleanup(u);
}
CURLUcode url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return usable() && u != nullptr ? api.url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  return usable() && u != nullptr ? api.url_set(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}
const char* url_strerror(CURLUcode rc) { return usable() ? api.url_strerror(rc) : "libcurl is not available"; }

}  // namespace harborvault::sandbox::download::curl
