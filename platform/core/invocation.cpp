/*
 * Represents one command call: it reads typed arguments from the call's payload and passes at most
 * one answer to the reply sink. A JSON payload is parsed once at construction and the readers look
 * keys up in that tree; a bytes payload is not parsed, and the typed readers refuse it. A failed
 * read returns an error without answering, so the caller has to pass its message to reject.
 * Resolve and reject share one atomic flag: the first to claim it answers and later ones do
 * nothing.
 */
#include "platform/invocation.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

namespace ostrel::shell {

using json = nlohmann::ordered_json;

std::string not_found_message(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// For key "event", command "greet" and the value 5 where text is wanted, the result is: invalid
// args `event` for command `greet`: invalid type: integer `5`, expected a string.
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(detail);
}

std::string json_string(std::string_view text) {
  // Bytes that are not valid UTF-8 are replaced; with the default setting dump would throw, and an
  // error message could then not be sent.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

struct Invocation::State {
  std::string command;
  std::string args_json;
  bool bytes = false;
  std::string window;
  manifest::CallOrigin origin;
  std::shared_ptr<ReplySink> sink;
  // Stays null for a bytes payload, so a lookup in it finds nothing.
  json args;
  // Atomic because the call may be answered from a thread other than the one that received it.
  std::atomic<bool> answered{false};
};

namespace {

// How the JSON reader names a value it did not expect.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

std::string type_detail(const json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

}  // namespace

Invocation::Invocation(std::string command, std::string args_json, bool bytes_payload, std::string window_label,
                       manifest::CallOrigin origin, std::shared_ptr<ReplySink> sink)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->args_json = std::move(args_json);
  state_->bytes = bytes_payload;
  state_->window = std::move(window_label);
  state_->origin = std::move(origin);
  state_->sink = std::move(sink);
  if (!state_->bytes) {
    state_->args = json::parse(state_->args_json, nullptr, false);
    // Malformed text is treated as null instead of failing, so required keys are later reported as
    // missing.
    if (state_->args.is_discarded()) state_->args = nullptr;
  }
}

const std::string& Invocation::command() const { return state_->command; }
const std::string& Invocation::window_label() const { return state_->window; }
const manifest::CallOrigin& Invocation::origin() const { return state_->origin; }
const std::string& Invocation::args_json() const { return state_->args_json; }
bool Invocation::bytes_payload() const { return state_->bytes; }

namespace {

// The value under `key`, or null when absent or the payload is no object.
const json* lookup(const json& args, std::string_view key) {
  // The returned pointer refers into the call's own argument tree and must not outlive it.
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

// Returns from the enclosing method, so it has to stand before the lookup and only in methods
// whose result can hold an Error.
#define OSTREL_BYTES_GUARD(key)                                                                        \
  if (state_->bytes) {                                                                                 \
    return Error(invalid_args_message(key, state_->command,                                            \
                                      "command " + state_->command + " expected a value for key " +    \
                                          std::string(key) + " but the IPC call used a bytes payload")); \
  }

Result<std::string> Invocation::text(std::string_view key) const {
  OSTREL_BYTES_GUARD(key)
  const json* v = lookup(state_->args, key);
  // An absent key and an explicit null differ here: the first is reported as missing, the second
  // as an invalid type.
  if (!v) {
    return Error(invalid_args_message(key, state_->command,
                                      "command " + state_->command + " missing required key " + std::string(key)));
  }
  if (!v->is_string()) return Error(invalid_args_message(key, state_->command, type_detail(*v, "a string")));
  return v->get<std::string>();
}

Result<bool> Invocation::boolean(std::string_view key) const {
  OSTREL_BYTES_GUARD(key)
  const json* v = lookup(state_->args, key);
  if (!v) {
    return Error(invalid_args_message(key, state_->command,
                                      "command " + state_->command + " missing required key " + std::string(key)));
  }
  // Nothing is converted: 1 and "true" are refused.
  if (!v->is_boolean()) return Error(invalid_args_message(key, state_->command, type_detail(*v, "a boolean")));
  return v->get<bool>();
}

Result<std::optional<std::string>> Invocation::optional_text(std::string_view key) const {
  OSTREL_BYTES_GUARD(key)
  const json* v = lookup(state_->args, key);
  // Unlike the required readers, this takes an absent key and a null alike as no value; a value of
  // another type is still an error.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return Error(invalid_args_message(key, state_->command, type_detail(*v, "a string")));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<std::vector<std::string>>> Invocation::optional_texts(std::string_view key) const {
  OSTREL_BYTES_GUARD(key)
  const json* v = lookup(state_->args, key);
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return Error(invalid_args_message(key, state_->command, type_detail(*v, "a sequence")));
  std::vector<std::string> out;
  // One wrong element refuses the whole list: ["a", 3] fails with integer `3`. An empty array
  // gives an empty list, which is distinct from no value.
  for (const auto& e : *v) {
    if (!e.is_string()) return Error(invalid_args_message(key, state_->command, type_detail(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

#undef OSTREL_BYTES_GUARD

// Has no bytes guard: a bytes payload, an absent key and an explicit null all read as "null".
std::string Invocation::raw(std::string_view key) const {
  const json* v = lookup(state_->args, key);
  return v ? v->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
}

void Invocation::resolve(std::string value) const {
  // exchange returns the earlier value, so of two threads answering at once only one sees false
  // and goes on.
  if (state_->answered.exchange(true)) return;
  if (json::parse(value, nullptr, false).is_discarded()) {
    // Delivers the error directly, since the flag is already claimed and reject() would return
    // without sending.
    state_->sink->deliver(false, json_string("invalid reply for command " + state_->command));
    return;
  }
  state_->sink->deliver(true, std::move(value));
}

void Invocation::reject(std::string_view message) const {
  if (state_->answered.exchange(true)) return;
  // Takes plain text and encodes it as a JSON string here, whereas resolve expects text that is
  // already JSON.
  state_->sink->deliver(false, json_string(message));
}

// Turns true when an answer is claimed, which may be shortly before the sink receives it.
bool Invocation::answered() const { return state_->answered.load(); }

}  // namespace ostrel::shell
