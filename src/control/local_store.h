// The local store: the configuration folder, "tovara" in the
// application-data folder, holding device.token, spaces.json,
// connections.json and readonly.json. It is located once, when the store is
// opened, and handed to the engine and the clients; nothing below it reads
// the environment to find it again.
//
// A LocalStore is a handle: copies share one folder and what is kept about
// it (whether the folder was made, the unsealed device token).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tovara {

class LocalStore {
 public:
  // The store of this user: the application-data folder as the environment
  // names it now. Without one, every save fails with "APPDATA ausente"
  // (cause "environment variable not found") and every load finds nothing;
  // the engine's own files then go to "tovara" under the working folder.
  static LocalStore from_environment();

  // A store in the given folder (the engine's files go there too).
  explicit LocalStore(std::filesystem::path dir);

  // The folder. It is made (0700, with missing parents) the first time it
  // is asked for, and closed to others when it is ours and open; a failure
  // to make it is left for the file operation that follows to report.
  // Fails with "APPDATA ausente" when there is no application-data folder.
  Result<std::filesystem::path> dir() const;

  // Where a file of the store is; none without a folder. Makes nothing.
  std::optional<std::filesystem::path> file(std::string_view name) const;

  // The engine's data folder: the store's folder, or the relative folder
  // "tovara" when there is none. Makes nothing.
  std::filesystem::path data_dir() const;

  struct State;  // shared by the copies of one store

 private:
  explicit LocalStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend std::optional<std::string> device_token(const LocalStore& store);
};

}  // namespace tovara
