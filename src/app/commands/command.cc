/*
 * Reads one call's JSON arguments lazily and gives the shared reply and refusal texts of commands.
 * The first key asked for parses the argument text once and keeps the outcome; each typed getter
 * then goes through value() and wraps any conversion failure in the same refusal, so every error
 * names the key and the command.
 */
#include "app/commands/command.h"

#include "control/control_client.h"
#include "platform/text.h"
#include "sync/engine.h"

namespace tovara {

// Without args_json, text_ stays empty, so every later read refuses as a bytes payload.
ArgReader::ArgReader(std::string_view command, std::optional<std::string_view> args_json) : command_(command) {
  if (args_json) text_ = std::string(*args_json);
}

Error ArgReader::refusal(std::string_view key, std::string detail) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + detail);
}

Result<const JsonValue*> ArgReader::value(std::string_view key) {
  if (!text_)
    return refusal(key, "command " + command_ + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  // The parse runs once, on the first key read; a parse failure is kept in args_, so every key
  // asked afterwards gets that same error's text. For example, an argument text of "  " trims to
  // empty and becomes {}, so reading "id" refuses as a missing key.
  if (!parsed_) {
    // An empty argument text is the empty object (a call without arguments).
    args_ = trim_white_space(*text_).empty() ? Result<JsonValue>(JsonValue::object()) : parse_json(*text_);
    parsed_ = true;
  }
  if (!args_.ok()) return refusal(key, args_.error().text());
  const JsonValue* v = args_->find(key);
  if (!v) return refusal(key, "command " + command_ + " missing required key " + std::string(key));
  return v;
}

Result<std::string> ArgReader::text(std::string_view key) {
  // TRY passes on value()'s refusal unchanged, so only a type mismatch is wrapped here; the other
  // getters follow the same pattern.
  const JsonValue* v = TRY(value(key));
  auto r = json_value_to_string(*v);
  if (!r.ok()) return refusal(key, r.error().text());
  return r;
}

Result<bool> ArgReader::flag(std::string_view key) {
  const JsonValue* v = TRY(value(key));
  auto r = json_value_to_bool(*v);
  if (!r.ok()) return refusal(key, r.error().text());
  return r;
}

Result<std::vector<std::string>> ArgReader::texts(std::string_view key) {
  const JsonValue* v = TRY(value(key));
  auto r = json_value_to_string_list(*v);
  if (!r.ok()) return refusal(key, r.error().text());
  return r;
}

Result<std::uint32_t> ArgReader::u32(std::string_view key) {
  const JsonValue* v = TRY(value(key));
  auto r = json_value_to_u32(*v);
  if (!r.ok()) return refusal(key, r.error().text());
  return r;
}

Result<std::int64_t> ArgReader::i64(std::string_view key) {
  const JsonValue* v = TRY(value(key));
  auto r = json_value_to_i64(*v);
  if (!r.ok()) return refusal(key, r.error().text());
  return r;
}

std::string engine_not_managed(std::string_view command) {
  return "state not managed for field `engine` on command `" + std::string(command) +
         "`: no engine was registered before the commands were served";
}

// Fails when the dispatcher gave no engine or the engine has no control client.
Status need_control(const CommandEnv& env) {
  if (!env.engine || !env.engine->control) return Error(std::string(kControlUnavailable));
  return ok_status();
}

std::string json_text(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

}  // namespace tovara
