#pragma once
// The local HTTP service: command line, frame shared by all endpoints, watchdog
// and front-end choice.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace ombrix::web {

inline constexpr int DEFAULT_PORT = 8474;

struct CommandLine {
  bool simulate = false;
  bool no_browser = false;
  long long port = DEFAULT_PORT;
  std::optional<std::string> portal;  // --portal URL
  bool help = false;
  bool version = false;
};

// Reads the arguments (without the program name). Unknown arguments are ignored;
// a --port value that does not parse leaves the default.
CommandLine parse_args(const std::vector<std::string>& args);
std::string usage_text();

// One request as the endpoints see it: the whole target as the path (query
// included) and the body decoded to a JSON object (empty body -> {}).
struct Request {
  std::string method;
  std::string path;
  Json body = Json::object();
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  static Reply json(const Json& value, int status = 200);
  // {"detail": text}, the shape of every refusal the service itself gives.
  static Reply detail(int status, const std::string& text);
  static Reply html(std::string text);
};

struct Route {
  std::string method;  // "GET" or "POST"
  std::string path;
  bool prefix = false;  // path is a prefix rather than the whole text
  std::function<Reply(const Request&)> handler;
};
using Routes = std::vector<Route>;

// Every route the agent serves.
Routes all_routes();

// The largest request body the service reads; the largest one a client of
// the endpoints has reason to send is well under it.
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
// The request line and headers together: their bytes and their lines.
inline constexpr std::size_t MAX_HEAD_BYTES = 32 * 1024;
inline constexpr std::size_t MAX_HEAD_LINES = 100;

// Decides the reply for one request: Host/Origin checks, body decoding, routing,
// 404/501/400/413/500. `port` is the bound port (for the Host and Origin checks).
struct RawRequest {
  std::string method;
  std::string target;
  std::string host;                   // Host header ("" when absent)
  std::optional<std::string> origin;  // Origin header
  std::optional<std::string> content_length;
  std::string body;
  std::optional<std::string> fetch_site;  // Sec-Fetch-Site header
};
Reply dispatch(const Routes& routes, const RawRequest& req, int port);

// The part of dispatch() that needs no body: the refusal of a request that
// no endpoint may see (another method, another Host, another site, a body
// length that is no number or too large), or nothing. Made before a body is
// read, so a refused body is never read.
std::optional<Reply> screen(const RawRequest& req, int port);

// The watchdog's decision, with the clock passed in.
bool watchdog_should_exit(double now, double last_poll, double heartbeat, bool busy);

// Seconds on the clock idle time is measured with: it never steps with the
// wall clock and stands still while the system is suspended.
double idle_clock_seconds();

// The watchdog's reckoning across its checks. `heartbeat` is HEARTBEAT's value
// as read at each check, on whatever clock the desktop window keeps it: a beat
// is a change of that value, dated by the check that sees it.
class IdleWatch {
 public:
  explicit IdleWatch(double heartbeat);
  // `now` and `last_poll` on idle_clock_seconds().
  bool should_exit(double now, double last_poll, double heartbeat, bool busy);

 private:
  double heartbeat_value_;
  double heartbeat_seen_ = -1e300;
};

// Time of the latest GET /state on idle_clock_seconds(), read by the watchdog.
void touch_last_poll();
double last_poll_time();

// Writes out everything the standard streams hold, then ends the process at
// once with `status` (no destructors, no exit handlers).
[[noreturn]] void end_process(int status);

// Browser candidates of the app window, in order of preference.
std::vector<std::string> browser_candidates();
void open_window(const std::string& url);

// The desktop window as a front-end of the service; the agent hands it in
// when it is part of the build.
struct DesktopWindow {
  std::function<std::string()> unavailable_reason;  // "" when it can start
  std::function<int(bool simulate)> run;            // returns its exit code
};

// Binds 127.0.0.1:port, prints the start line, starts the watchdog and
// chooses the front-end: `window` when it is given and can start (the process
// then ends with its exit code), else the page in an app window, or none
// without `open_browser`. Serves until interrupted (SIGINT, SIGTERM), then
// ends the process with status 0 without clean-up, since request and run
// threads may still be working; returns only when binding fails (status 1).
int serve(long long port, bool simulate, bool open_browser, const DesktopWindow* window = nullptr);
// Why the last serve() returned, as the line it printed says it.
std::string start_failure();

}  // namespace ombrix::web
