#include "core/portal.h"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <cwchar>

#include "core/system_dll.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/curl_lazy.h"
#include "core/portal_reply.h"
#include "core/state.h"
#include "core/text.h"

namespace ombrix {

namespace {

using Clock = std::chrono::steady_clock;

// A portal reply is a few hundred bytes; anything far larger is not our portal
// and must not be allowed to fill the agent's memory.
constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

// A reply that keeps trickling a byte now and then never trips the per-wait
// limit; this ceiling (a multiple of the caller's time-out) still ends it, while
// being far longer than any progressing portal reply needs.
constexpr double kCeilingFactor = 6.0;

// ---- libcurl set-up shared by every request -------------------------------

// The loaded libcurl. Only called once a handle exists, which implies the
// library loaded (Shared and HandlePool check that first).
const lazycurl::Api& cu() { return *lazycurl::api(); }

// Name look-ups and TLS sessions are shared between handles, so a request
// thread that takes a fresh handle still resumes the TLS session instead of
// paying a full handshake. Connections themselves stay with their handle:
// libcurl does not support one connection cache used by threads at once.
struct Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    if (!lazycurl::api()) return;
    cu().global_init(CURL_GLOBAL_DEFAULT);
    share = cu().share_init();
    if (!share) return;
    cu().share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    cu().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    cu().share_setopt(share, CURLSHOPT_USERDATA, this);
    cu().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    cu().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
};

Shared& shared() {
  // Never destroyed: handles may still be returned by threads that outlive
  // static destruction at exit.
  static Shared* s = new Shared();
  return *s;
}

// Easy handles are pooled rather than kept per thread: the local service runs
// every request on a new thread, and a per-thread handle would open a new
// connection for each of them. A handle keeps its live connection to the
// portal, so the next request from any thread reuses it.
class HandlePool {
 public:
  CURL* take() {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return lazycurl::api() ? cu().easy_init() : nullptr;
  }

  void give(CURL* h) {
    if (!h) return;
    std::lock_guard<std::mutex> g(lock_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);  // last in, first out: the warmest connection goes next
      return;
    }
    cu().easy_cleanup(h);
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex lock_;
  std::vector<CURL*> idle_;
};

HandlePool& pool() {
  static HandlePool* p = new HandlePool();
  return *p;
}

// Borrowed handle, returned to the pool with all options cleared (live
// connections and caches survive curl_easy_reset).
struct Handle {
  CURL* h = nullptr;
  Handle() {
    shared();  // global libcurl set-up happens before the first handle
    h = pool().take();
  }
  ~Handle() {
    if (h) {
      cu().easy_reset(h);
      pool().give(h);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& line) {
    curl_slist* n = cu().slist_append(list, line.c_str());
    if (n) list = n;
  }
  ~HeaderList() { cu().slist_free_all(list); }
};

// Per-transfer bookkeeping for the callbacks.
struct Transfer {
  std::string body;
  bool too_large = false;

  // Time-out of each wait for data: any byte in either direction resets it.
  double wait_limit = 0;  // seconds
  Clock::time_point last_activity = Clock::now();
  long long last_up = 0, last_down = 0;
  bool stalled = false;

  // Health probe: the status of the final reply and when its headers ended.
  bool stop_at_headers = false;
  int final_status = 0;
  int pending_status = 0;
  bool headers_done = false;
  Clock::time_point headers_at;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = Clock::now();
  if (t->stop_at_headers) return 0;  // the body is not read; ends the transfer
  if (t->body.size() + len > kMaxReplyBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = Clock::now();
  std::string line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    t->pending_status = status_of_line(line);
  } else if (line == "\r\n" || line == "\n") {
    // 1xx replies are interim; only the final reply's headers stop the clock.
    if (t->pending_status >= 200 && !t->headers_done) {
      t->headers_done = true;
      t->headers_at = Clock::now();
      t->final_status = t->pending_status;
    }
  }
  return len;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
  }
  if (t->wait_limit > 0 && std::chrono::duration<double>(now - t->last_activity).count() > t->wait_limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// libcurl reads a limit of 0 as no limit at all, so the shortest is 1 ms.
long to_ms(double seconds) { return std::max(1L, wait_ms(seconds)); }

#ifdef _WIN32
std::string utf8_of(const wchar_t* w) {
  if (!w || !*w) return "";
  const int wn = static_cast<int>(std::wcslen(w));
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, wn, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, wn, out.data(), n, nullptr, nullptr);
  return out;
}
#endif

// An environment variable as UTF-8 ("" when unset); read in UTF-16 on
// Windows, where getenv answers in the ANSI code page.
std::string env_text(const char* name) {
#ifdef _WIN32
  const std::wstring wname(name, name + std::strlen(name));
  return utf8_of(_wgetenv(wname.c_str()));
#else
  const char* v = std::getenv(name);
  return v ? v : "";
#endif
}

// Loopback portals (tests, the local simulator) never go through a proxy,
// whatever the environment says; other hosts follow the usual proxy settings.
std::string no_proxy_list(const std::string& system_bypass = "") {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const std::string v = env_text(name);
    if (!v.empty()) {
      list += "," + v;
      break;
    }
  }
  if (!system_bypass.empty()) list += "," + system_bypass;
  return list;
}

#ifdef _WIN32
// ---- The system's proxy, as the browser uses it ----

struct SystemProxy {
  std::string proxy;   // for libcurl, "" direct
  std::string bypass;  // libcurl's no-proxy form
};

using GetIEProxyFn = BOOL(WINAPI*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*);
using OpenFn = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
using ProxyForUrlFn = BOOL(WINAPI*)(HINTERNET, LPCWSTR, WINHTTP_AUTOPROXY_OPTIONS*, WINHTTP_PROXY_INFO*);
using CloseFn = BOOL(WINAPI*)(HINTERNET);

// The proxy the operator's browser would take to `url`: the manual setting,
// or the proxy script (named, or found by automatic detection). Looked up
// through WinHTTP, which reads the same settings.
SystemProxy system_proxy_uncached(const std::string& url, const std::string& scheme) {
  SystemProxy out;
  auto get_ie = system_function<GetIEProxyFn>(L"winhttp.dll", "WinHttpGetIEProxyConfigForCurrentUser");
  if (!get_ie) return out;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!get_ie(&ie)) return out;
  const std::string manual = utf8_of(ie.lpszProxy);
  out.bypass = bypass_to_no_proxy(utf8_of(ie.lpszProxyBypass));
  const bool script = ie.fAutoDetect || (ie.lpszAutoConfigUrl && *ie.lpszAutoConfigUrl);
  std::wstring script_url = ie.lpszAutoConfigUrl ? ie.lpszAutoConfigUrl : L"";
  for (LPWSTR p : {ie.lpszProxy, ie.lpszProxyBypass, ie.lpszAutoConfigUrl})
    if (p) GlobalFree(p);
  if (script) {
    auto open = system_function<OpenFn>(L"winhttp.dll", "WinHttpOpen");
    auto for_url = system_function<ProxyForUrlFn>(L"winhttp.dll", "WinHttpGetProxyForUrl");
    auto close_handle = system_function<CloseFn>(L"winhttp.dll", "WinHttpCloseHandle");
    if (open && for_url && close_handle) {
      if (HINTERNET session = open(L"OmbrixAgent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0)) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        if (!script_url.empty()) {
          options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
          options.lpszAutoConfigUrl = script_url.c_str();
        } else {
          options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
          options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        options.fAutoLogonIfChallenged = TRUE;
        WINHTTP_PROXY_INFO info{};
        const std::wstring wurl(url.begin(), url.end());  // the portal's URL is ASCII
        if (for_url(session, wurl.c_str(), &options, &info)) {
          if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY)
            out.proxy = proxy_from_list(utf8_of(info.lpszProxy), scheme);
          if (info.lpszProxy) GlobalFree(info.lpszProxy);
          if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
          close_handle(session);
          return out;
        }
        close_handle(session);
      }
    }
  }
  out.proxy = proxy_from_list(manual, scheme);
  return out;
}

// Proxy scripts and automatic detection can take seconds: the answer is
// kept for a few minutes per base URL.
SystemProxy system_proxy(const std::string& url, const std::string& base, const std::string& scheme) {
  static std::mutex& lock = *new std::mutex;
  static std::string& cached_for = *new std::string;
  static SystemProxy& cached = *new SystemProxy;
  static double cached_at = -1e9;
  {
    std::lock_guard<std::mutex> g(lock);
    if (cached_for == base && steady_seconds() - cached_at < 300) return cached;
  }
  SystemProxy found = system_proxy_uncached(url, scheme);
  std::lock_guard<std::mutex> g(lock);
  cached_for = base;
  cached = found;
  cached_at = steady_seconds();
  return found;
}
#endif

// SSL_CERT_FILE as UTF-8, which libcurl takes its file names in. On Windows
// it is read in UTF-16: getenv would give the ANSI code page, and a path in
// letters outside it would name no file.
std::string cert_file_setting() { return env_text("SSL_CERT_FILE"); }

const std::string& user_agent() {
  static const std::string& ua = *new std::string(std::string("OmbrixAgent/") + AGENT_VERSION);
  return ua;
}

// Options common to the post and the probe. Certificate and host-name checks
// are switched on explicitly and never off; SSL_CERT_FILE, as for OpenSSL's own
// tools, names the CA bundle to trust instead of the system store.
void common_options(CURL* h, const std::string& url, Transfer& t, char* errbuf) {
  cu().easy_setopt(h, CURLOPT_URL, url.c_str());
  cu().easy_setopt(h, CURLOPT_SHARE, shared().share);
  cu().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  cu().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  cu().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would carry the bearer token to another address; a 3xx is
  // handed back as an error status instead.
  cu().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  cu().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  cu().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only a single bundle file (no CA directory beside it) lets libcurl keep
  // the parsed store with the handle; otherwise every new connection parses
  // the whole system bundle again (tens of milliseconds of CPU each).
  const std::string bundle = cert_file_setting();
  if (!bundle.empty()) {
    cu().easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
    cu().easy_setopt(h, CURLOPT_CAPATH, nullptr);  // instead of the system store, not beside it
#ifdef _WIN32
    // Schannel also asks for revocation, and a private CA (a test or company
    // CA in a file) usually publishes no revocation list: every connection
    // would fail. A certificate that a list does mark revoked is still refused.
    cu().easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  } else {
#ifdef _WIN32
    // Revocation is checked as browsers check it: a certificate that a list
    // marks revoked is refused, but a list that cannot be fetched (a
    // captive or filtered network) does not fail the connection.
    cu().easy_setopt(h, CURLOPT_SSL_OPTIONS,
                     static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
#else
    char* system_bundle = nullptr;
    cu().easy_getinfo(h, CURLINFO_CAINFO, &system_bundle);
    if (system_bundle && access(system_bundle, R_OK) == 0) cu().easy_setopt(h, CURLOPT_CAPATH, nullptr);
#endif
  }
  // libcurl keeps its own copy of every text option.
#ifdef _WIN32
  // The portal is reached the way the operator's browser reaches it: through
  // the system's proxy, unless the environment names one (libcurl reads it).
  const bool env_proxy = !env_text("HTTPS_PROXY").empty() || !env_text("https_proxy").empty() ||
                         !env_text("HTTP_PROXY").empty() || !env_text("http_proxy").empty() ||
                         !env_text("ALL_PROXY").empty() || !env_text("all_proxy").empty();
  std::string bypass;
  if (!env_proxy) {
    const std::string scheme = url.rfind("https:", 0) == 0 ? "https" : "http";
    const SystemProxy sp = system_proxy(url, base_url(), scheme);
    if (!sp.proxy.empty()) cu().easy_setopt(h, CURLOPT_PROXY, sp.proxy.c_str());
    bypass = sp.bypass;
  }
  cu().easy_setopt(h, CURLOPT_NOPROXY, no_proxy_list(bypass).c_str());
#else
  cu().easy_setopt(h, CURLOPT_NOPROXY, no_proxy_list().c_str());
#endif
  cu().easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
  cu().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  cu().easy_setopt(h, CURLOPT_WRITEDATA, &t);
  cu().easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  cu().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  cu().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
}

std::string failure_text(CURLcode rc, const char* errbuf) {
  std::string text = errbuf && *errbuf ? errbuf : cu().easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string proxy_from_list(const std::string& list, const std::string& scheme) {
  std::string any;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of("; \t\r\n", at);
    std::string entry = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    const std::string word = lower(entry);
    // A proxy script's answer: "PROXY host:port", "DIRECT", "SOCKS host:port".
    if (word == "proxy" || word == "https") {
      // The host follows as the next entry; it counts for every scheme.
      continue;
    }
    if (word == "direct") {
      if (any.empty()) return "";  // the script says to go direct first
      continue;
    }
    if (word == "socks" || word == "socks4" || word == "socks5") {
      // The next entry is a SOCKS host: skipped with it.
      const std::size_t next = list.find_first_of("; \t\r\n", at);
      at = next == std::string::npos ? list.size() : next + 1;
      continue;
    }
    std::string target = entry;
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      const std::string for_scheme = lower(entry.substr(0, eq));
      target = entry.substr(eq + 1);
      if (target.empty() || for_scheme != scheme) continue;
      if (target.find("://") == std::string::npos) target = "http://" + target;
      return target;
    }
    if (any.empty()) any = target.find("://") == std::string::npos ? "http://" + target : target;
  }
  return any;
}

std::string bypass_to_no_proxy(const std::string& bypass) {
  std::string out;
  std::size_t at = 0;
  while (at < bypass.size()) {
    const std::size_t end = bypass.find_first_of("; ,\t\r\n", at);
    std::string entry = trim(bypass.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? bypass.size() : end + 1;
    if (entry.empty() || lower(entry) == "<local>") continue;
    // "*.corp.example" is libcurl's ".corp.example" (the domain and below).
    if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
    out += (out.empty() ? "" : ",") + entry;
  }
  return out;
}

PortalReply _post(const std::string& path, const Json& payload, const std::string& token, double timeout) {
  const std::string url = base_url() + path;
  if (std::string why = check_portal_url(url); !why.empty()) return portal_network_error(why);
  // A token with line breaks would let its sender add headers of its own.
  if (std::any_of(token.begin(), token.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return portal_network_error("the session token contains control characters");

  const std::string body = payload.is_null() ? std::string("{}") : dumps(payload);

  HeaderList headers;
  headers.add("Content-Type: application/json");
  headers.add("Accept: application/json");
  headers.add("Expect:");  // no 100-continue round trip for larger bodies
  if (!token.empty()) headers.add("Authorization: Bearer " + token);

  Handle handle;
  if (!handle.h) {
    std::string why = lazycurl::load_error();
    return portal_network_error(why.empty() ? "could not create an HTTP client" : why);
  }
  CURL* h = handle.h;
  Transfer t;
  t.wait_limit = timeout > 0 ? timeout : 20.0;
  char errbuf[CURL_ERROR_SIZE] = {0};
  common_options(h, url, t, errbuf);
  cu().easy_setopt(h, CURLOPT_POST, 1L);
  cu().easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  cu().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  cu().easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  // The time-out bounds the connection (name look-up, TCP and TLS handshakes)
  // and, through the progress callback, each wait for data after it.
  cu().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(t.wait_limit));
  cu().easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(t.wait_limit * kCeilingFactor));
  cu().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  cu().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  cu().easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = cu().easy_perform(h);
  if (rc != CURLE_OK) {
    if (t.stalled)
      return portal_network_error("no data from the portal for " + format_seconds(t.wait_limit) + " s");
    if (t.too_large) return portal_network_error("the portal's reply is too large");
    return portal_network_error(failure_text(rc, errbuf));
  }

  long status = 0;
  cu().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return read_reply(status, t.body);
}

HealthResult health_probe(double timeout) {
  HealthResult result;
  const std::string url = base_url() + "/health";
  if (!check_portal_url(url).empty()) return result;

  Handle handle;
  if (!handle.h) return result;
  CURL* h = handle.h;
  Transfer t;
  t.stop_at_headers = true;
  char errbuf[CURL_ERROR_SIZE] = {0};
  common_options(h, url, t, errbuf);
  cu().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // The body is never read, so the whole time-out is the time to the headers.
  long limit = to_ms(timeout > 0 ? timeout : 8.0);
  cu().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit);
  cu().easy_setopt(h, CURLOPT_TIMEOUT_MS, limit);

  auto start = Clock::now();
  cu().easy_perform(h);  // ends with a write error as soon as a body begins
  if (!t.headers_done) return result;
  int status = t.final_status;
  if (status < 200 || status >= 300) return result;
  result.ok = status == 200;
  result.ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.headers_at - start).count();
  return result;
}

}  // namespace ombrix
