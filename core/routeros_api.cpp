#include "core/routeros_api.h"

#include <algorithm>
#include <stdexcept>

#include "core/address.h"
#include "core/clock.h"
#include "core/socket.h"
#include "core/text.h"

namespace ombrix {

namespace {

// The texts the unit session sorts into fault codes: a refusal speaks of a
// refused connection, silence of "timed out".
std::string error_text(int e) {
  switch (net::classify(e)) {
    case net::Failure::refused: return "connection refused";
    case net::Failure::timed_out: return "timed out";
    case net::Failure::host_unreachable: return "host unreachable";
    case net::Failure::net_unreachable: return "network unreachable";
    case net::Failure::reset: return "connection reset by the router";
    case net::Failure::aborted: return "connection aborted";
    case net::Failure::closed: return "connection closed by the router";
    case net::Failure::other: break;
  }
  return net::error_text(e);
}

int to_ms(double seconds) { return static_cast<int>(wait_ms(seconds)); }

std::string seconds_text(double s) { return format_seconds(s) + " s"; }

}  // namespace

ApiConnection::ApiConnection(std::intptr_t fd, std::string peer, double timeout)
    : fd_(fd), peer_(std::move(peer)), timeout_(timeout) {}

ApiConnection::~ApiConnection() {
  if (fd_ != net::NO_SOCKET) net::close(fd_);
}

std::unique_ptr<ApiConnection> ApiConnection::open(const std::string& host, int port, const std::string& user,
                                                   const std::string& password, double timeout) {
  const std::string peer = host + ":" + std::to_string(port);
  unsigned ip = 0;
  if (port <= 0 || port > 65535 || !parse_plain_ipv4(host, ip))
    throw RouterError("cannot connect to " + peer + ": not an IPv4 address and port");

  const net::Connected c = net::tcp_connect(ip, static_cast<std::uint16_t>(port), to_ms(timeout));
  if (c.no_socket) throw RouterError("cannot open a socket: " + error_text(c.error));
  if (c.timed_out)
    throw RouterError("cannot connect to " + peer + ": timed out after " + seconds_text(timeout));
  if (c.socket == net::NO_SOCKET) throw RouterError("cannot connect to " + peer + ": " + error_text(c.error));

  std::unique_ptr<ApiConnection> conn(new ApiConnection(c.socket, peer, timeout));
  // RouterOS 6.43 and later take the name and password in one sentence.
  const api::Reply r = conn->talk({"/login", "=name=" + user, "=password=" + password});
  if (r.trapped) throw RouterError("login failed: " + r.message);
  if (!r.ret.empty())
    throw RouterError(
        "login failed: the router asked for the challenge login of RouterOS before 6.43; "
        "RouterOS 7.19 or later is required");
  return conn;
}

void ApiConnection::fail(const std::string& reason) {
  broken_reason_ = reason;
  throw RouterLinkError(reason);
}

void ApiConnection::send_all(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const auto chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - off, 1 << 20));
    const long n = net::send_some(fd_, bytes.data() + off, static_cast<std::size_t>(chunk));
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    const int e = net::last_error();
    if (n < 0 && net::interrupted(e)) continue;
    if (n < 0 && net::would_block(e)) {
      const int w = net::wait_ready(fd_, true, to_ms(timeout_));
      if (w == 0) fail("timed out after " + seconds_text(timeout_) + " sending to the router at " + peer_);
      if (w < 0) fail("connection to " + peer_ + " lost: " + error_text(net::last_error()));
      continue;
    }
    fail("connection to " + peer_ + " lost: " + error_text(e));
  }
}

bool ApiConnection::receive_some(std::chrono::steady_clock::time_point reply_deadline) {
  char buf[65536];
  for (;;) {
    const double left =
        std::chrono::duration<double>(reply_deadline - std::chrono::steady_clock::now()).count();
    const bool capped = left < timeout_;
    const int w = net::wait_ready(fd_, false, to_ms(capped ? left : timeout_));
    if (w == 0) {
      if (capped)
        fail("timed out: no complete reply from the router at " + peer_ + " within " +
             seconds_text(API_REPLY_LIMIT_SECONDS));
      fail("timed out after " + seconds_text(timeout_) + " waiting for the router at " + peer_ +
           " to answer");
    }
    if (w < 0) fail("connection to " + peer_ + " lost: " + error_text(net::last_error()));
    const long n = net::receive_some(fd_, buf, sizeof buf);
    if (n > 0) {
      decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      return true;
    }
    if (n == 0) return false;
    const int e = net::last_error();
    if (net::interrupted(e) || net::would_block(e)) continue;
    fail("connection to " + peer_ + " lost: " + error_text(e));
  }
}

api::Reply ApiConnection::talk(const api::Sentence& words) {
  if (broken()) throw RouterLinkError("connection to the router is no longer usable: " + broken_reason_);
  send_all(api::encode_sentence(words));

  api::ReplyReader reader;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(to_ms(API_REPLY_LIMIT_SECONDS));
  std::size_t received = 0;
  for (;;) {
    api::Sentence s;
    switch (decoder_.next(s)) {
      case api::SentenceDecoder::Status::sentence:
        switch (reader.absorb(s)) {
          case api::ReplyReader::Step::more: continue;
          case api::ReplyReader::Step::done: return std::move(reader.reply());
          case api::ReplyReader::Step::fatal:
            // A refused login may be answered with a trap and then the end of
            // the session; the trap's text is the one that matters.
            if (reader.reply().trapped) {
              broken_reason_ = "the router ended the session: " + reader.error();
              return std::move(reader.reply());
            }
            fail("the router ended the session: " + reader.error());
          case api::ReplyReader::Step::protocol:
            fail("bad reply from the router at " + peer_ + ": " + reader.error());
        }
        continue;
      case api::SentenceDecoder::Status::error:
        fail("malformed reply from the router at " + peer_ + ": " + decoder_.error());
      case api::SentenceDecoder::Status::need_more: break;
    }
    const std::size_t before = decoder_.pending();
    if (!receive_some(deadline)) {
      if (reader.reply().trapped) {
        broken_reason_ = "connection closed by the router at " + peer_;
        return std::move(reader.reply());
      }
      fail("connection closed by the router at " + peer_ + " before its reply was complete");
    }
    received += decoder_.pending() - before;
    if (received > API_MAX_REPLY)
      fail("reply from the router at " + peer_ + " is larger than " + std::to_string(API_MAX_REPLY >> 20) +
           " MiB");
  }
}

}  // namespace ombrix
