/*
 * Writes the engine's status records as compact JSON by appending straight into one string. A
 * family of overloaded put functions, one per field type or record, each appends its value, and
 * put_key writes the quoted key and colon before it. Records nest by calling the put of their
 * members: a SyncStatus writes its spaces, and each space writes its optional preview and
 * progress. The exported *_to_json functions start an empty string and hand it to the matching
 * put. Keys come out in declaration order, and absent optionals as null.
 */
#include "sync/engine_records.h"

#include "platform/json_writer.h"

namespace tovara {
namespace {

// The page's records are written straight into their text: the status is
// asked for every few seconds with every space in it, so it builds no
// value tree on the way.
void put_key(std::string& out, std::string_view key) {
  // The key is copied without escaping, so only plain literal keys may be passed.
  out += '"';
  out += key;
  out += "\":";
}

// The engine test shows the escaping: a name holding a quote and a backslash comes out as "Fotos
// \"de\" casa\\ç", with the ç kept as raw bytes.
void put(std::string& out, std::string_view s) { append_json_string(out, s); }
// This non-template overload is an exact match, so optional strings take it rather than the
// optional<T> template below.
void put(std::string& out, const std::optional<std::string>& s) {
  if (s) append_json_string(out, *s);
  else out += "null";
}
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
// Written as decimal with no cap; the test's pct of 4294967295 comes out in full.
void put(std::string& out, std::uint64_t n) { out += std::to_string(n); }

// A comma goes before every item but the first; an empty vector gives "[]".
void put(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, items[i]);
  }
  out += ']';
}

void put(std::string& out, const Preview& p) {
  out += '{';
  // Each uint32_t field is widened explicitly because a bare uint32_t converts equally well to
  // bool and to uint64_t, which would make the call ambiguous. The comma operator chains key,
  // value and separator, and the last field gets no trailing comma.
  put_key(out, "to_remote"), put(out, std::uint64_t{p.to_remote}), out += ',';
  put_key(out, "to_local"), put(out, std::uint64_t{p.to_local}), out += ',';
  put_key(out, "deletes"), put(out, std::uint64_t{p.deletes}), out += ',';
  put_key(out, "first"), put(out, p.first), out += ',';
  put_key(out, "error"), put(out, p.error), out += ',';
  put_key(out, "cause"), put(out, p.cause);
  out += '}';
}

void put(std::string& out, const Progress& p) {
  out += '{';
  put_key(out, "pct"), put(out, std::uint64_t{p.pct}), out += ',';
  put_key(out, "files"), put(out, std::uint64_t{p.files});
  out += '}';
}

// Used for optional<Preview>, optional<Progress> and optional<uint64_t>: the inner record's put,
// or null.
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (v) put(out, *v);
  else out += "null";
}

void put(std::string& out, const SpaceStatus& s) {
  out += '{';
  // A std::string converts both to string_view and to optional<string>, so the string_view wrap
  // picks the overload; without it the call is ambiguous.
  put_key(out, "id"), put(out, std::string_view(s.id)), out += ',';
  put_key(out, "name"), put(out, std::string_view(s.name)), out += ',';
  put_key(out, "kind"), put(out, std::string_view(s.kind)), out += ',';
  put_key(out, "backend_kind"), put(out, std::string_view(s.backend_kind)), out += ',';
  put_key(out, "encrypted"), put(out, s.encrypted), out += ',';
  put_key(out, "local_path"), put(out, s.local_path), out += ',';
  put_key(out, "remote_path"), put(out, s.remote_path), out += ',';
  put_key(out, "configured"), put(out, s.configured), out += ',';
  put_key(out, "activated"), put(out, s.activated), out += ',';
  put_key(out, "needs_gdrive_auth"), put(out, s.needs_gdrive_auth), out += ',';
  put_key(out, "pending"), put(out, s.pending), out += ',';
  // pending and progress go through the optional template, giving a nested object or null.
  put_key(out, "progress"), put(out, s.progress), out += ',';
  put_key(out, "members"), put(out, s.members), out += ',';
  put_key(out, "owner"), put(out, std::string_view(s.owner)), out += ',';
  put_key(out, "last_error"), put(out, s.last_error), out += ',';
  put_key(out, "removed"), put(out, s.removed), out += ',';
  put_key(out, "subpath"), put(out, std::string_view(s.subpath)), out += ',';
  put_key(out, "connection_id"), put(out, std::string_view(s.connection_id));
  out += '}';
}

void put(std::string& out, const std::vector<SpaceStatus>& spaces) {
  out += '[';
  for (size_t i = 0; i < spaces.size(); ++i) {
    if (i) out += ',';
    put(out, spaces[i]);
  }
  out += ']';
}

// One template serves every single-record entry point; overload resolution on T picks the put.
template <class T>
std::string text_of(const T& record) {
  std::string out;
  put(out, record);
  return out;
}

}  // namespace

std::string preview_to_json(const Preview& preview) { return text_of(preview); }

std::string progress_to_json(const Progress& progress) { return text_of(progress); }

std::string space_status_to_json(const SpaceStatus& space) { return text_of(space); }

std::string space_statuses_to_json(const std::vector<SpaceStatus>& spaces) { return text_of(spaces); }

std::string sync_status_to_json(const SyncStatus& st) {
  std::string out;
  // This is a size guess: 256 bytes for the top fields and 384 per space, so 3 spaces reserve 1408
  // bytes. The string still grows past it if needed.
  out.reserve(256 + st.spaces.size() * 384);
  out += '{';
  put_key(out, "state"), put(out, std::string_view(st.state)), out += ',';
  // last is an optional<uint64_t>: Unix seconds, or null before any round.
  put_key(out, "last"), put(out, st.last), out += ',';
  put_key(out, "last_changes"), put(out, std::uint64_t{st.last_changes}), out += ',';
  // conflicts, held and readonly are written as arrays of strings.
  put_key(out, "conflicts"), put(out, st.conflicts), out += ',';
  put_key(out, "detail"), put(out, st.detail), out += ',';
  put_key(out, "paired"), put(out, st.paired), out += ',';
  put_key(out, "device_refused"), put(out, st.device_refused), out += ',';
  put_key(out, "service"), put(out, st.service), out += ',';
  put_key(out, "held"), put(out, st.held), out += ',';
  put_key(out, "readonly"), put(out, st.readonly), out += ',';
  put_key(out, "spaces"), put(out, st.spaces);
  out += '}';
  return out;
}

}  // namespace tovara
