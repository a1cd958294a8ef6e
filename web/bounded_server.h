#pragma once
// The HTTP library's server with the service's limits on what a client may
// send before the frame sees the request: the request line and headers are
// read up to MAX_HEAD_BYTES and MAX_HEAD_LINES, never further.
#include <httplib.h>

namespace ombrix::web {

class BoundedServer : public httplib::Server {
 public:
  // Whether the request on this thread was cut off for a head over the
  // limits. The library then answers 400; its error handler asks this to say
  // why.
  static bool head_overran();

 private:
  // One request per connection, read through the limits; then the
  // connection is closed after the client has had the reply.
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace ombrix::web
