/*
 * Turns the bytes of the local state files into records and back. The readers sit on JsonReader:
 * read_record binds each key to a field under a presence rule, and read_paths_compat tries both
 * forms of a spaces.json entry by rewinding the reader. The file-level readers hand each entry to
 * these. The writers build a JsonValue per record and print it pretty for the files or compact for
 * page replies, while readonly.json's writer builds its text by hand so the caller's entry order
 * is kept.
 */
#include "control/local_records.h"

namespace tovara {

namespace {

using P = Presence;

// Text of the failure when a value is neither form; error_at adds the position.
constexpr std::string_view kPathsCompatMismatch = "data did not match any variant of untagged enum PathsCompat";

}  // namespace

// "local" must be present and the other keys keep the member defaults when absent. The tests show
// that read_record also takes an array filled in field order, skips unknown keys and rejects a
// repeated one.
Result<SpacePaths> read_space_paths_record(JsonReader& in) {
  SpacePaths p;
  TRY(in.read_record(
      "SpacePaths", {
                        {"local", P::kRequired, [&](JsonReader& r) { return r.read_string(p.local); }},
                        {"connection_id", P::kDefaulted, [&](JsonReader& r) { return r.read_string(p.connection_id); }},
                        {"subpath", P::kDefaulted, [&](JsonReader& r) { return r.read_string(p.subpath); }},
                        {"activated", P::kDefaulted, [&](JsonReader& r) { return r.read_bool(p.activated); }},
                        {"remote_path", P::kDefaulted, [&](JsonReader& r) { return r.read_string(p.remote_path); }},
                        {"gdrive_token", P::kDefaulted, [&](JsonReader& r) { return r.read_string(p.gdrive_token); }},
                    }));
  return p;
}

Result<SpacePaths> read_paths_compat(JsonReader& in) {
  // The value is read whole first, so a malformed value fails as such;
  // then it is tried as each alternative in turn.
  in.skip_whitespace();
  // The mark is taken after the whitespace, so both attempts and the final error start exactly at
  // the value.
  const JsonReader::Mark start = in.mark();
  // Reading the whole value first lets malformed JSON, such as a number out of range or nesting
  // past the limit, fail with its own error rather than the untagged-enum message.
  TRY(in.read_value());
  const JsonReader::Mark end = in.mark();

  in.reset(start);
  // The record form is tried first, and its failure is discarded.
  if (auto record = read_space_paths_record(in); record.ok()) return record;

  in.reset(start);
  SpacePaths older;
  // Only a bare string is the older form, and its text is taken as is: "C:\\Pastas\\Fotos " keeps
  // its trailing space.
  if (in.read_string(older.local).ok()) return older;

  // The error points just past the value: for {"a":5} that is column 6.
  in.reset(end);
  in.skip_whitespace();
  return in.error_at(kPathsCompatMismatch, in.offset());
}

namespace {

// Each entry goes through read_paths_compat, and insert_or_assign lets a repeated id replace the
// earlier entry.
Result<SpacePathsMap> read_space_paths_file(JsonReader& in) {
  SpacePathsMap map;
  TRY(in.read_map([&](std::string key, JsonReader& r) -> Status {
    map.insert_or_assign(std::move(key), TRY(read_paths_compat(r)));
    return ok_status();
  }));
  return map;
}

// read_list gives the callback one Connection to fill for each array element.
Result<std::vector<Connection>> read_connections_file(JsonReader& in) {
  std::vector<Connection> list;
  TRY(read_list(in, list, [](JsonReader& r, Connection& c) -> Status {
    c = TRY(read_connection(r));
    return ok_status();
  }));
  return list;
}

// Any value that is not a string fails the whole map, and a repeated key keeps the later value.
Result<std::map<std::string, std::string>> read_readonly_entries(JsonReader& in) {
  std::map<std::string, std::string> entries;
  TRY(in.read_map([&](std::string key, JsonReader& r) -> Status {
    std::string path;
    TRY(r.read_string(path));
    entries.insert_or_assign(std::move(key), std::move(path));
    return ok_status();
  }));
  return entries;
}

}  // namespace

// The tests show that read_json_text allows whitespace around the value but rejects trailing
// content and a byte-order mark.
Result<SpacePathsMap> deserialize_space_paths_file(std::string_view bytes) {
  return read_json_text<SpacePathsMap>(bytes, read_space_paths_file);
}

// All six keys are always written, defaults included.
JsonValue space_paths_to_value(const SpacePaths& p) {
  return JsonValue::object({
      {"local", p.local},
      {"connection_id", p.connection_id},
      {"subpath", p.subpath},
      {"activated", p.activated},
      {"remote_path", p.remote_path},
      {"gdrive_token", p.gdrive_token},
  });
}

// Iterating the std::map gives ids in byte order, so "B" comes before "a", which comes before
// "ab".
std::string space_paths_file_to_json(const SpacePathsMap& map) {
  JsonObject members;
  members.reserve(map.size());
  for (const auto& [id, paths] : map) members.emplace_back(id, space_paths_to_value(paths));
  return to_json_pretty(JsonValue(std::move(members)));
}

// id, kind and label are required, so an object without label fails with "missing field `label`".
Result<Connection> read_connection(JsonReader& in) {
  Connection c;
  TRY(in.read_record("Connection",
                     {
                         {"id", P::kRequired, [&](JsonReader& r) { return r.read_string(c.id); }},
                         {"kind", P::kRequired, [&](JsonReader& r) { return r.read_string(c.kind); }},
                         {"label", P::kRequired, [&](JsonReader& r) { return r.read_string(c.label); }},
                         {"gdrive_token", P::kDefaulted, [&](JsonReader& r) { return r.read_string(c.gdrive_token); }},
                         {"nas_root", P::kDefaulted, [&](JsonReader& r) { return r.read_string(c.nas_root); }},
                     }));
  return c;
}

Result<std::vector<Connection>> deserialize_connections_file(std::string_view text) {
  return read_json_text<std::vector<Connection>>(text, read_connections_file);
}

// Unlike the page view, this includes gdrive_token.
JsonValue connection_to_value(const Connection& c) {
  return JsonValue::object({
      {"id", c.id},
      {"kind", c.kind},
      {"label", c.label},
      {"gdrive_token", c.gdrive_token},
      {"nas_root", c.nas_root},
  });
}

std::string connections_file_to_json(const std::vector<Connection>& list) {
  JsonArray items;
  items.reserve(list.size());
  for (const auto& c : list) items.push_back(connection_to_value(c));
  return to_json_pretty(JsonValue(std::move(items)));
}

// The view drops gdrive_token and carries nas_root as detail, so the token never reaches a page
// reply.
ConnectionView connection_view_of(const Connection& c) { return {c.id, c.kind, c.label, c.nas_root}; }

namespace {

JsonValue connection_view_value(const ConnectionView& v) {
  return JsonValue::object({{"id", v.id}, {"kind", v.kind}, {"label", v.label}, {"detail", v.detail}});
}

}  // namespace

// Compact output, unlike the file writers.
std::string connection_view_to_json(const ConnectionView& view) { return to_json(connection_view_value(view)); }

std::string connection_views_to_json(const std::vector<ConnectionView>& views) {
  JsonArray items;
  items.reserve(views.size());
  for (const auto& v : views) items.push_back(connection_view_value(v));
  return to_json(JsonValue(std::move(items)));
}

// Built by hand rather than through a map, so entries keep the caller's order; repeated keys are
// written as given, and an empty vector gives "{}".
std::string readonly_entries_to_json(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "{";
  // A comma comes before every entry but the first.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ",";
    append_json_string(out, entries[i].first);
    out += ":";
    append_json_string(out, entries[i].second);
  }
  out += "}";
  return out;
}

Result<std::map<std::string, std::string>> deserialize_readonly_entries(std::string_view bytes) {
  return read_json_text<std::map<std::string, std::string>>(bytes, read_readonly_entries);
}

}  // namespace tovara
