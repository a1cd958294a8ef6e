#pragma once
// MAC-Telnet wire formats: the datagram (22-byte header plus payload) and the
// control packets that ride in DATA payloads. Pure byte work, no sockets and
// no state; the session that uses them lives in mactelnet/client.h.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ombrix {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t MT_PORT = 20561;
inline constexpr std::size_t MT_HEADER_LEN = 22;
inline constexpr std::size_t MT_MAX_PACKET = 1500;
inline constexpr std::uint16_t CLIENT_TYPE = 0x0015;
inline constexpr std::array<std::uint8_t, 4> CP_MAGIC = {0x56, 0x34, 0x12, 0xFF};

// Datagram types (3 is unused by the protocol).
inline constexpr std::uint8_t PT_SESSION_START = 0;
inline constexpr std::uint8_t PT_DATA = 1;
inline constexpr std::uint8_t PT_ACK = 2;
inline constexpr std::uint8_t PT_PING = 4;
inline constexpr std::uint8_t PT_PONG = 5;
inline constexpr std::uint8_t PT_END = 255;

// Control packet types (8 is unused by the protocol).
inline constexpr int CP_BEGIN_AUTH = 0;
inline constexpr int CP_ENCRYPTION_KEY = 1;
inline constexpr int CP_PASSWORD = 2;
inline constexpr int CP_USERNAME = 3;
inline constexpr int CP_TERM_TYPE = 4;
inline constexpr int CP_TERM_WIDTH = 5;
inline constexpr int CP_TERM_HEIGHT = 6;
inline constexpr int CP_PACKET_ERROR = 7;
inline constexpr int CP_END_AUTH = 9;

struct MTPacket {
  std::uint8_t version = 1;
  std::uint8_t ptype = 0;
  // Any length is accepted here; on the wire each is padded or cut to six bytes.
  Bytes src_mac = Bytes(6, 0);
  Bytes dst_mac = Bytes(6, 0);
  std::uint16_t session_id = 0;
  std::uint16_t client_type = CLIENT_TYPE;
  std::uint32_t counter = 0;
  Bytes payload;

  Bytes to_bytes() const;
  // Absent for a datagram shorter than the header; nothing else is checked.
  static std::optional<MTPacket> from_bytes(std::span<const std::uint8_t> data);
  std::size_t data_len() const { return payload.size(); }
};

struct ControlPacket {
  int type = 0;  // a signed byte on the wire
  Bytes data;

  Bytes to_bytes() const;
  // The control packets at the start of `raw`, in order, and the bytes after
  // the last one (terminal text that followed, or an unreadable rest).
  static std::pair<std::vector<ControlPacket>, Bytes> parse_all(std::span<const std::uint8_t> raw);
};

// True when `payload` begins with CP_MAGIC, i.e. carries control packets.
bool starts_with_magic(std::span<const std::uint8_t> payload);

}  // namespace ombrix
