// libcurl, loaded on first use. Linking it pulls some thirty shared libraries into every process
// start (about 15 ms here) although only downloads need them; loading it when the first download
// begins keeps start-up fast. The functions mirror libcurl's; until Load() has succeeded they fail
// the way libcurl reports an allocation failure.
#pragma once

#include <curl/curl.h>

#include <string>

namespace harborvault::sandbox::download::curl {

// Loads libcurl and runs curl_global_init, once; later calls return the first outcome.
// On failure error (if given) receives the reason.
CURLcode Load(std::string* error = nullptr);

CURL* easy_init();
void easy_cleanup(CURL* c);
void easy_reset(CURL* c);
CURLcode easy_perform(CURL* c);
const char* easy_strerror(CURLcode rc);

using SetoptFn = CURLcode (*)(CURL*, CURLoption, ...);
SetoptFn setoptFunction();
template <class T>
CURLcode easy_setopt(CURL* c, CURLoption option, T value) {
  SetoptFn f = setoptFunction();
  return f != nullptr ? f(c, option, value) : CURLE_FAILED_INIT;
}

curl_slist* slist_append(curl_slist* list, const char* line);
void slist_free_all(curl_slist* list);
void free(void* p);

CURLU* url();
void url_cleanup(CURLU* u);
CURLUcode url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags);
CURLUcode url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags);
const char* url_strerror(CURLUcode rc);

}  // namespace harborvault::sandbox::download::curl
