/*
 * Keeps, for each secret, the form a caller-given maker produced, stored as a sealed JSON object
 * in one file, so a secret gets the same form across runs. load reads the file once into saved_
 * and kept_. obscured, and the closure obscurer returns, answer from kept_ or call the maker. save
 * drops every entry not asked for since the previous save and writes only when the content would
 * change.
 */
#include "rclone/obscure_cache.h"

#include <system_error>

#include "platform/atomic_file.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "platform/seal.h"
#include "platform/text.h"

namespace tovara {

ObscureCache::ObscureCache(std::filesystem::path file) : file_(std::move(file)) {}

void ObscureCache::load() {
  if (loaded_) return;
  loaded_ = true;
  // A file that cannot be read or unsealed (another user's key, damage)
  // holds nothing: the forms are made again and the file replaced.
  auto blob = read_file(file_);
  if (!blob.ok()) return;
  auto plain = unseal(*blob);
  if (!plain) return;
  auto doc = parse_json(*plain);
  if (!doc.ok() || !doc->is_object()) return;
  for (const auto& [secret, form] : doc->as_object())
    if (form.is_string() && !form.as_string().empty()) saved_.emplace(secret, form.as_string());
  kept_ = saved_;
}

Result<std::string> ObscureCache::obscured(std::string_view secret, const Make& make) {
  load();
  asked_.emplace(secret);
  // A found form is returned without calling make, so a kept secret keeps its form.
  if (auto it = kept_.find(secret); it != kept_.end()) return it->second;
  std::string form = TRY(make(secret));
  kept_.emplace(std::string(secret), form);
  return form;
}

ObscureCache::Make ObscureCache::obscurer(Make make) {
  return [this, make = std::move(make)](std::string_view secret) { return obscured(secret, make); };
}

Status ObscureCache::save() {
  load();
  // Only secrets asked since the last save survive, so save belongs after a run's obscured calls.
  std::erase_if(kept_, [&](const auto& entry) { return !asked_.contains(entry.first); });
  asked_.clear();
  // Only what the reader takes back goes to the file.
  std::map<std::string, std::string, std::less<>> to_file;
  for (const auto& [secret, form] : kept_)
    if (is_valid_utf8(secret) && is_valid_utf8(form)) to_file.emplace(secret, form);
  if (to_file == saved_) return ok_status();
  if (to_file.empty()) {
    TRY(remove_file(file_));
  } else {
    JsonValue doc = JsonValue::object();
    for (const auto& [secret, form] : to_file) doc.set(secret, form);
    TRY(write_protected_file(file_, to_json(doc)));
  }
  saved_ = std::move(to_file);
  return ok_status();
}

void ObscureCache::forget() {
  // Marking loaded stops a later load from reading back the file just removed.
  loaded_ = true;
  kept_.clear();
  saved_.clear();
  asked_.clear();
  (void)remove_file(file_);
}

}  // namespace tovara
