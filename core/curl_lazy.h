#pragma once
// libcurl, loaded the first time the portal is contacted. Linked directly,
// libcurl and its dependency chain (Kerberos, LDAP, GnuTLS, SSH, ...) take
// about 4 MB of every agent's memory from the first instant, even for an
// agent that sits idle until the operator's page polls it.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include <string>

namespace ombrix::lazycurl {

struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library's functions, or nullptr when it cannot be loaded
// (load_error() says why). Loaded once; safe from any thread.
const Api* api();
std::string load_error();

}  // namespace ombrix::lazycurl
