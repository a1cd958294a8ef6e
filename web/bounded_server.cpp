#include "web/bounded_server.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/socket.h"
#include "web/service.h"

namespace ombrix::web {

namespace {

// The connection as the library reads it. Until the empty line that ends the
// head, every byte and line the library takes is counted; past a limit the
// stream fails, so the library stops reading and answers 400.
class HeadLimitedStream : public httplib::Stream {
 public:
  HeadLimitedStream(socket_t sock, int read_ms, int write_ms)
      : sock_(static_cast<net::Socket>(sock)), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return net::wait_ready(sock_, false, read_ms_) == 1; }
  bool is_writable() const override { return net::wait_ready(sock_, true, write_ms_) == 1; }

  ssize_t read(char* ptr, size_t size) override {
    if (overran_) return -1;
    if (at_ == end_) {
      // The library reads the head a byte at a time: one receive fills many.
      if (!is_readable()) return -1;
      const long n = net::receive_some(sock_, buf_, sizeof buf_);
      if (n <= 0) return n;
      at_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - at_);
    for (size_t i = 0; i < n && in_head_; ++i) count(buf_[at_ + i]);
    if (overran_) return -1;
    std::copy(buf_ + at_, buf_ + at_ + n, ptr);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return net::send_some(sock_, ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return static_cast<socket_t>(sock_); }

  bool overran() const { return overran_; }

 private:
  void count(char c) {
    ++head_bytes_;
    if (c == '\n') {
      ++head_lines_;
      if (line_chars_ == 0) in_head_ = false;  // the empty line
      line_chars_ = 0;
    } else if (c != '\r') {
      ++line_chars_;
    }
    if (in_head_ && (head_bytes_ > MAX_HEAD_BYTES || head_lines_ > MAX_HEAD_LINES)) overran_ = true;
  }

  net::Socket sock_;
  int read_ms_, write_ms_;
  char buf_[4096];
  size_t at_ = 0, end_ = 0;
  bool in_head_ = true, overran_ = false;
  size_t head_bytes_ = 0, head_lines_ = 0, line_chars_ = 0;
};

thread_local const HeadLimitedStream* t_stream = nullptr;

// Closing a socket that still holds unread request bytes resets the
// connection, and the reset can reach the client before it has read the
// reply (a refusal made before the body was read). So the sending side is
// closed first and what the client still sends is read and dropped, for a
// bounded time and amount, until it closes too.
void close_after_reply(net::Socket s) {
  net::shutdown_send(s);
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::seconds(2);
  char sink[16384];
  for (size_t dropped = 0; dropped < 4 * 1024 * 1024;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    if (left <= 0 || net::wait_ready(s, false, static_cast<int>(left)) != 1) break;
    const long n = net::receive_some(s, sink, sizeof sink);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  net::close(s);
}

}  // namespace

bool BoundedServer::head_overran() { return t_stream && t_stream->overran(); }

bool BoundedServer::process_and_close_socket(socket_t sock) {
  HeadLimitedStream strm(sock, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                         static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
  t_stream = &strm;
  bool connection_closed = false;
  const bool ok = process_request(strm, /*close_connection=*/true, connection_closed, nullptr);
  t_stream = nullptr;
  close_after_reply(static_cast<net::Socket>(sock));
  return ok;
}

}  // namespace ombrix::web
