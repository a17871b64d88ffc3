#include "sync/engine_records.h"

#include "platform/json.h"

namespace tovara {
namespace {

JsonValue preview_value(const Preview& p) {
  return JsonValue::object({{"to_remote", p.to_remote},
                            {"to_local", p.to_local},
                            {"deletes", p.deletes},
                            {"first", p.first},
                            {"error", p.error}});
}

JsonValue progress_value(const Progress& p) {
  return JsonValue::object({{"pct", p.pct}, {"files", p.files}});
}

JsonValue strings_value(const std::vector<std::string>& items) {
  JsonValue out = JsonValue::array();
  for (const auto& s : items) out.push(s);
  return out;
}

JsonValue space_status_value(const SpaceStatus& s) {
  return JsonValue::object({
      {"id", s.id},
      {"name", s.name},
      {"kind", s.kind},
      {"backend_kind", s.backend_kind},
      {"encrypted", s.encrypted},
      {"local_path", s.local_path},
      {"remote_path", s.remote_path},
      {"configured", s.configured},
      {"activated", s.activated},
      {"needs_gdrive_auth", s.needs_gdrive_auth},
      {"pending", s.pending ? preview_value(*s.pending) : JsonValue()},
      {"progress", s.progress ? progress_value(*s.progress) : JsonValue()},
      {"members", strings_value(s.members)},
  });
}

}  // namespace

std::string preview_to_json(const Preview& preview) { return to_json(preview_value(preview)); }

std::string progress_to_json(const Progress& progress) {
  return to_json(progress_value(progress));
}

std::string space_status_to_json(const SpaceStatus& space) {
  return to_json(space_status_value(space));
}

std::string space_statuses_to_json(const std::vector<SpaceStatus>& spaces) {
  JsonValue out = JsonValue::array();
  for (const auto& s : spaces) out.push(space_status_value(s));
  return to_json(out);
}

std::string sync_status_to_json(const SyncStatus& st) {
  JsonValue spaces = JsonValue::array();
  for (const auto& s : st.spaces) spaces.push(space_status_value(s));
  return to_json(JsonValue::object({
      {"state", st.state},
      {"last", st.last},
      {"last_changes", st.last_changes},
      {"conflicts", strings_value(st.conflicts)},
      {"detail", st.detail},
      {"paired", st.paired},
      {"held", strings_value(st.held)},
      {"readonly", strings_value(st.readonly)},
      {"spaces", std::move(spaces)},
  }));
}

}  // namespace tovara
