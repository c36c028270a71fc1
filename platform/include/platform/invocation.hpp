// One command call from a page, as the shell hands it to the command dispatcher.
//
// The calling window's label and the page's origin are the shell's own
// knowledge (which view sent the message, at what address), never taken from
// the message. Arguments are read by name with the shell's rules and exact
// error texts; the reply is sent once, from any thread, as JSON text. Copies of
// an Invocation share one reply: the first answer wins, later ones are dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/acl.hpp"
#include "support/error.hpp"

namespace ostrel::shell {

// "Command {} not found".
std::string not_found_message(std::string_view command);
// "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view detail);
// A text written as a JSON string (quotes and escapes), for replies.
std::string json_string(std::string_view text);

// Where replies go; implemented by the shell.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // `json` is the JSON text of the success value, or of the error value.
  virtual void deliver(bool ok, std::string json) = 0;
};

class Invocation {
 public:
  // `args_json` is the JSON text of the payload; `bytes_payload` marks a raw-bytes payload.
  Invocation(std::string command, std::string args_json, bool bytes_payload, std::string window_label,
             manifest::CallOrigin origin, std::shared_ptr<ReplySink> sink);

  const std::string& command() const;
  const std::string& window_label() const;
  const manifest::CallOrigin& origin() const;
  const std::string& args_json() const;
  bool bytes_payload() const;

  // Required text / boolean: missing key, non-object payload, wrong type (null too) are errors.
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // Optional text / list of texts: absent, null or a non-object payload read as none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) const;
  // Any value of the payload as JSON text ("null" when absent).
  std::string raw(std::string_view key) const;

  // Answers the call. `json` must be a JSON text; an invalid one becomes an error reply.
  void resolve(std::string json) const;
  void resolve_null() const { resolve("null"); }
  void resolve_text(std::string_view text) const { resolve(json_string(text)); }
  // Fails the call with a message, which the page receives as a string.
  void reject(std::string_view message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::shell
