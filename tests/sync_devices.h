// End-to-end harness of the main road: the real tovara-control on loopback,
// one account with devices paired to it, a space on a NAS whose root is a
// local folder or on R2 (an S3-protocol server on loopback, whose endpoint
// and keys are the account's storage settings at the service), and each
// device with an application-data folder of its own, its local folder of the
// space and its device token. The program runs as the real `tovara`
// executable.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/connections_file.h"
#include "control/spaces_file.h"
#include "platform/process.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/nas_mount.h"
#include "support/s3_server.h"
#include "support/temp_dir.h"
#include "sync/engine.h"
#include "sync/round.h"

namespace tovara::e2e {

namespace fs = std::filesystem;

// The program whose rounds run: the build's, or the one TOVARA_PROGRAM names
// (an unpacked package's /usr/bin/tovara, as the packaging test runs it).
inline std::string tovara_binary() {
  const char* other = std::getenv("TOVARA_PROGRAM");
  return other && *other ? other : std::string(TOVARA_BINARY_DIR) + "/src/app/tovara";
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<ausente>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool writable(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & 0200) != 0;
}

// Every regular file below `root`, as relative paths.
inline std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A round of `tovara --sync-once` that ended well:
// "OK: estado=ocioso mudancas=N conflitos=M" with status 0.
inline void expect_ok(const ProcessOutput& out, const std::string& device) {
  EXPECT_TRUE(out.status.success()) << device << ": " << out.status.describe() << "\n" << out.err << out.out;
  EXPECT_THAT(out.out, ::testing::HasSubstr("OK: estado=ocioso mudancas=")) << device << "\n" << out.out << out.err;
}

// The M of "conflitos=M" in a round's report; none when the report lacks it.
inline std::optional<unsigned> conflicts_of(const ProcessOutput& out) {
  auto at = out.out.find("conflitos=");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<unsigned>(std::stoul(out.out.substr(at + 10)));
}

struct Device {
  std::string name;
  fs::path app;    // APPDATA of the device
  fs::path local;  // its folder of the space
  std::string token;
};

enum class Backend { nas, r2 };

class MainRoad {
 public:
  // `encrypted` chooses an encrypted NAS space; `service_args` go to the
  // control service's command line.
  explicit MainRoad(bool encrypted, int devices = 2, std::vector<std::string> service_args = {})
      : MainRoad(Backend::nas, encrypted, devices, std::move(service_args)) {}
  // A NAS space whose root is a share of the kind given, mounted through
  // FUSE (test::nas_share_unavailable() says whether one can be here).
  MainRoad(const test::NasShareKind& share, bool encrypted, int devices = 2)
      : MainRoad(Backend::nas, encrypted, devices, {}, share) {}
  MainRoad(Backend backend, bool encrypted, int devices = 2, std::vector<std::string> service_args = {},
           std::optional<test::NasShareKind> share = std::nullopt)
      : backend_(backend),
        s3_(backend == Backend::r2 ? std::make_unique<test::S3Server>() : nullptr),
        svc_(test::few_workers(
            joined(s3_ ? s3_->control_service_args() : std::vector<std::string>{}, std::move(service_args)))) {
    account_ = test::register_account(svc_, "pessoa@example.com");
    nas_root_ = tmp_.make_dir("nas");
    if (share) share_ = std::make_unique<test::NasShare>(tmp_.make_dir("nas-disco"), nas_root_, *share);
    for (int i = 0; i < devices; ++i) {
      Device d;
      d.name = std::string(1, static_cast<char>('A' + i));
      d.app = tmp_.make_dir("app-" + d.name);
      d.local = tmp_.make_dir("pasta-" + d.name);
      d.token = test::pair_device(svc_, account_, "PC " + d.name).device_token;
      devices_.push_back(d);
    }
    test::TestSpace space;
    space.name = "Trabalho";
    space.backend_kind = backend == Backend::r2 ? "r2" : "nas";
    space.encrypted = encrypted;
    space_id_ = test::create_space(svc_, devices_[0].token, space);
    for (const auto& d : devices_) configure(d);
  }
  ~MainRoad() {
    for (const auto& e : env_of(devices_.front())) unsetenv(e.name.c_str());
  }

  const Device& device(int i) const { return devices_.at(i); }
  const std::string& space_id() const { return space_id_; }
  const fs::path& nas_root() const { return nas_root_; }
  // Where the space's files land at the NAS (its subfolder of the root).
  fs::path nas_folder() const { return nas_root_ / "trabalho"; }
  // The folder under the share, as the NAS's own disk holds it (the NAS
  // root itself when there is no share).
  fs::path nas_disk_folder() const { return (share_ ? share_->backing() : nas_root_) / "trabalho"; }
  test::ControlService& service() { return svc_; }
  // The R2 road's S3 server (only there).
  const test::S3Server& s3() const { return *s3_; }
  const test::TempDir& tmp() const { return tmp_; }

  // The environment of one device's program.
  std::vector<EnvChange> env_of(const Device& d) const {
    return {{"APPDATA", d.app.string()},
            {"TOVARA_WORKER", svc_.base_url()},
            {"TOVARA_DEVICE_TOKEN", d.token},
            {"NO_COLOR", "1"},
            {"TOVARA_LOG", "info"},
            // R2 credentials come from the service, never from a base file
            // of this machine.
            {"TOVARA_BASE_CONF", (tmp_ / "sem-base.conf").string()}};
  }

  // The real program as this device, to run or to start.
  ProcessSpec program_of(const Device& d, const std::vector<std::string>& args) const {
    ProcessSpec cmd;
    cmd.program = tovara_binary();
    cmd.args = args;
    cmd.env = env_of(d);
    return cmd;
  }

  // Runs the real program as this device.
  ProcessOutput run(const Device& d, const std::vector<std::string>& args) const {
    auto out = run_process(program_of(d, args));
    if (!out.ok()) throw std::runtime_error("tovara: " + out.error().text());
    return *out;
  }
  ProcessOutput sync_once(const Device& d) const { return run(d, {"--sync-once"}); }

  // Points this process's environment at a device, for an engine built here
  // (Engine::create reads it, and the store and the control client read it
  // at every call).
  void become(const Device& d) const {
    for (const auto& e : env_of(d)) setenv(e.name.c_str(), e.value->c_str(), 1);
  }

 private:
  static std::vector<std::string> joined(std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // The device's own settings of the space, as the window would store them:
  // a NAS connection, the local folder and subfolder (R2: the local folder
  // alone), switched on.
  void configure(const Device& d) const {
    become(d);
    std::string connection_id, subpath;
    if (backend_ == Backend::nas) {
      auto conn = create_connection(LocalStore::from_environment(), "nas", "NAS de teste", "", nas_root_.string());
      if (!conn.ok()) throw std::runtime_error(conn.error().text());
      connection_id = conn->id;
      subpath = "trabalho";
    }
    Status st = save_space_path(LocalStore::from_environment(), space_id_, d.local.string(), connection_id, subpath);
    if (st.ok()) st = set_space_activated(LocalStore::from_environment(), space_id_, true);
    if (!st.ok()) throw std::runtime_error(st.error().text());
  }

  Backend backend_;
  std::unique_ptr<test::S3Server> s3_;
  test::ControlService svc_;
  test::TempDir tmp_{"tovara-e2e-"};
  test::TestAccount account_;
  fs::path nas_root_;
  // Unmounted before the folders go (declared after tmp_).
  std::unique_ptr<test::NasShare> share_;
  std::vector<Device> devices_;
  std::string space_id_;
};

// A computer of the road with its engine, kept across rounds as the
// desktop program keeps it (holds live in memory).
class Computer {
 public:
  Computer(const MainRoad& road, const Device& d) : road_(road), d_(d) {
    road_.become(d_);
    engine_ = Engine::create();
  }
  const Device& device() const { return d_; }
  Engine& engine() {
    road_.become(d_);
    return *engine_;
  }
  SyncStatus round() {
    Status st = sync_once(engine());
    EXPECT_TRUE(st.ok()) << d_.name << ": " << (st.ok() ? "" : st.error().text());
    return status_snapshot(*engine_);
  }
  // A round that may end in an error the status names.
  SyncStatus any_round() {
    (void)sync_once(engine());
    return status_snapshot(*engine_);
  }
  std::string remote() { return engine().spaces.list().at(0).remote; }
  std::optional<Hold> hold() { return engine().held.find_hold(engine().spaces.list().at(0).id); }
  void confirm() {
    Status st = sync_space(engine(), engine().spaces.list().at(0).id);
    EXPECT_TRUE(st.ok()) << d_.name << ": " << (st.ok() ? "" : st.error().text());
    EXPECT_FALSE(hold()) << d_.name << ": still held";
  }

 private:
  const MainRoad& road_;
  const Device& d_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace tovara::e2e
