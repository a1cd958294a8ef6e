#pragma once
// Winsock is started once for the whole process, by whichever part of the
// agent opens a socket first (router session, discovery, MAC-Telnet).
#ifdef _WIN32
#include <winsock2.h>

namespace ombrix {

inline bool winsock_ready() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

}  // namespace ombrix
#endif
