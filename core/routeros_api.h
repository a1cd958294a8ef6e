#pragma once
// Our RouterOS API client and the real router session built on it.
//
// Three layers, kept apart so that the parsing can be tested without sockets:
//   - the word and sentence codec (length prefixes of 1 to 5 bytes, a sentence
//     ends with the empty word) and the reader that folds the sentences of one
//     reply (!re, !done, !trap, !empty, !fatal) into a result;
//   - `ApiConnection`: one TCP connection to a unit's `api` service, logged in,
//     carrying one command at a time with a time-out on every wait;
//   - `Adapter`: the router session over such a connection, which turns the
//     agent's (path, cmd, params) into API sentences.
//
// Nothing a unit sends is trusted: a malformed or oversized length prefix, a
// connection that closes mid-reply and an unknown reply word all end the
// command with a RouterError that says what happened, and leave the
// connection marked broken (the byte stream can no longer be followed).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/router.h"

namespace ombrix {

// The TCP port of the `api` service, the one the agent always dials.
inline constexpr int API_PORT = 8728;
// Bound on connecting, logging in and every wait for the unit's bytes.
inline constexpr double API_TIMEOUT_SECONDS = 10.0;
// Bound on one whole reply, so a unit that trickles bytes just often enough to
// beat the per-read time-out still cannot hold a caller for ever. The longest
// legitimate reply the agent waits for is the unit's own 8-second fetch.
inline constexpr double API_REPLY_LIMIT_SECONDS = 60.0;
// The agent reads configuration tables; a word or reply beyond these sizes
// means a broken or hostile peer, and the caps keep a forged length prefix
// from making us allocate gigabytes.
inline constexpr std::size_t API_MAX_WORD = std::size_t{1} << 20;    // 1 MiB
inline constexpr std::size_t API_MAX_REPLY = std::size_t{32} << 20;  // 32 MiB

namespace api {

using Sentence = std::vector<std::string>;
// One reply item's attributes in the order the unit sent them.
using Attrs = std::vector<std::pair<std::string, std::string>>;

// Appends the length prefix of a word of `n` bytes. Throws
// std::length_error for words longer than the 32-bit field allows.
void encode_length(std::size_t n, std::string& out);
// Encodes the words followed by the empty word that ends the sentence.
std::string encode_sentence(const Sentence& words);

// Splits a byte stream into sentences. Feed it whatever arrived and pull
// sentences out; a length prefix the protocol does not define or a word over
// `max_word` bytes turns it into the error state for good. Empty sentences
// (a lone empty word) carry nothing and are skipped, as the protocol says.
class SentenceDecoder {
 public:
  enum class Status { need_more, sentence, error };

  explicit SentenceDecoder(std::size_t max_word = API_MAX_WORD) : max_word_(max_word) {}

  void feed(std::string_view bytes);
  // On `sentence` moves the next complete sentence into `out`; on `error`
  // error() says what was wrong.
  Status next(Sentence& out);
  const std::string& error() const { return error_; }
  // Bytes received but not yet part of a complete sentence.
  std::size_t pending() const { return buf_.size() - pos_; }

 private:
  std::size_t max_word_;
  std::string buf_;
  std::size_t pos_ = 0;
  Sentence partial_;
  std::string error_;
};

// The outcome of one command as the unit told it.
struct Reply {
  std::vector<Attrs> items;  // every !re, in order
  std::string ret;           // =ret= of !done (the new id after an add)
  bool trapped = false;      // a !trap came: `message` is the unit's own text
  std::string message;
};

// Folds the sentences of one reply, one by one, into a Reply.
class ReplyReader {
 public:
  enum class Step {
    more,      // keep reading
    done,      // !done arrived: the reply is complete (look at reply().trapped)
    fatal,     // !fatal: the unit has ended the session; error() holds its reason
    protocol,  // a reply word we do not know: error() says which
  };

  Step absorb(const Sentence& s);
  const Reply& reply() const { return reply_; }
  Reply& reply() { return reply_; }
  const std::string& error() const { return error_; }

 private:
  Reply reply_;
  std::string error_;
};

// Splits "=name=value" into its two parts ("=name" alone gives an empty value).
// Returns nullopt for words that are not attribute words.
std::optional<std::pair<std::string, std::string>> split_attribute(std::string_view word);

// A reply item as a router row: texts, except "true" and "false", which the
// API uses for flags such as `running` and `disabled`, become booleans so that
// front-ends do not read the text "false" as a true value.
Json row_from_attrs(const Attrs& attrs);

// A property value as the API wants it: texts as they are, whole numbers in
// decimal, booleans as "yes"/"no", null as the empty text.
std::string param_text(const Json& value);

// The menu levels of a console-style path: leading and trailing slashes go,
// then the text is split on blanks (runs of blanks count as one).
std::vector<std::string> split_path(const std::string& path);
// The API menu of those levels ({"ip", "address"} gives "/ip/address").
std::string menu_path(const std::vector<std::string>& levels);
// The API command for a menu path and a command name ("/ip address", "add"
// gives "/ip/address/add").
std::string api_command(const std::string& path, const std::string& cmd);

// The `.id` of a set, taken out of its properties. Callers may name the item
// instead ("wlan1"): an id that does not begin with "*" is an item's name.
std::optional<std::string> take_id(Json& props);
inline bool names_item(const std::string& id) { return id.empty() || id[0] != '*'; }

// A short, printable rendering of bytes from the unit for error texts.
std::string printable(std::string_view s, std::size_t max = 60);

}  // namespace api

// One logged-in connection to a unit's API service. Not thread-safe: the
// session that owns it serialises its commands.
class ApiConnection {
 public:
  ~ApiConnection();
  ApiConnection(const ApiConnection&) = delete;
  ApiConnection& operator=(const ApiConnection&) = delete;

  // Connects to host:port and logs in with the name/password login of RouterOS
  // 6.43 and later. `timeout` bounds the connect and every wait for the unit.
  // Throws RouterError: the texts are chosen so that the unit session can sort
  // them into fault codes (refusals speak of a refused connection, silence of
  // "timed out", a rejected login begins with "login failed: ").
  static std::unique_ptr<ApiConnection> open(const std::string& host, int port,
                                             const std::string& user, const std::string& password,
                                             double timeout = API_TIMEOUT_SECONDS);

  // Sends one sentence and reads its whole reply. A !trap comes back as a
  // Reply with `trapped` set (the connection stays usable); every failure on
  // the wire throws RouterError and leaves the connection broken, after which
  // each call fails at once with the first failure's text.
  api::Reply talk(const api::Sentence& words);

  bool broken() const { return !broken_reason_.empty(); }

 private:
  ApiConnection(std::intptr_t fd, std::string peer, double timeout);
  [[noreturn]] void fail(const std::string& reason);
  void send_all(const std::string& bytes);
  // Waits for and reads more bytes into the decoder; false on a clean close.
  bool receive_some(std::chrono::steady_clock::time_point reply_deadline);

  std::intptr_t fd_;
  std::string peer_;
  double timeout_;
  api::SentenceDecoder decoder_;
  std::string broken_reason_;
};

// The real router session: the agent's commands over an ApiConnection.
// `run` holds the session's own lock for the whole exchange, so commands from
// several threads on one session never interleave on the wire.
class Adapter : public RouterSession {
 public:
  explicit Adapter(std::unique_ptr<ApiConnection> conn);
  Rows run(const std::string& path, const std::string& cmd,
           const Json& params = Json::object()) override;

 private:
  // Runs one sentence; a trap becomes a RouterError with the unit's text.
  api::Reply exchange(const api::Sentence& words);
  Rows rows_of(const api::Reply& r) const;
  std::string resolve_name(const std::string& menu, const std::string& name);

  std::mutex lock_;
  std::unique_ptr<ApiConnection> conn_;
};

}  // namespace ombrix
