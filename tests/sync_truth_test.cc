// What a round says is what happened, end to end: two computers, the real
// control service (with a fault put in front of it where the real one never
// fails on demand), real rclone and the real `tovara --sync-once`.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "control/scripted_responder.h"
#include "sync/round.h"
#include "sync/tick.h"
#include "sync_devices.h"

namespace tovara::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Forwards every request to the real service, but answers GET
// /spaces/config of one space with a server error.
class FaultyFront {
 public:
  FaultyFront(std::string service, std::string failing_space)
      : service_(std::move(service)), failing_(std::move(failing_space)) {
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/spaces/config" && req.get_param_value("id") == failing_) {
        res.status = 503;
        res.set_content(R"({"ok":false,"error":"serviço indisponível"})", "application/json");
        return;
      }
      httplib::Client client(service_);
      httplib::Headers headers;
      if (req.has_header("Authorization")) headers.emplace("Authorization", req.get_header_value("Authorization"));
      auto reply = req.method == "GET" ? client.Get(req.target.c_str(), headers)
                                       : client.Post(req.target.c_str(), headers, req.body, "application/json");
      if (!reply) {
        res.status = 502;
        return;
      }
      res.status = reply->status;
      res.set_content(reply->body, "application/json");
    };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FaultyFront() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void heal() { failing_ = "-"; }

 private:
  std::string service_;
  std::string failing_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string section_headers(const std::string& conf) {
  std::string out;
  std::istringstream in(conf);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[")) out += line + "\n";
  return out;
}

TEST(Truth, HeldSpacesSayWhatTheyWaitFor) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "um.txt", "1");
  write_text(a.local / "dois.txt", "2");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  fs::remove(b.local / "um.txt");
  auto out = road.sync_once(b);
  expect_ok(out, "B");
  EXPECT_EQ(out.err, "aguardando confirmacao: Trabalho: envia 0 · baixa 0 · apaga 1\n");
  EXPECT_TRUE(fs::exists(road.nas_folder() / "um.txt"));
}

// A failing service is no account without spaces, and the settings of one
// space that cannot be fetched make that space fail: the others still
// synchronise and rclone.gen.conf keeps every section it had.
TEST(Truth, AFailingServiceFailsTheRound) {
  MainRoad road(/*encrypted=*/true, 1);
  const Device& a = road.device(0);
  write_text(a.local / "x.txt", "x");
  expect_ok(road.sync_once(a), "A");

  test::ScriptedResponder broken(test::ScriptedResponder::reply(503, "application/json", R"({"spaces":[]})"));
  ProcessSpec cmd = road.program_of(a, {"--sync-once"});
  cmd.env.push_back({"TOVARA_WORKER", broken.base_url()});
  auto failed = run_process(cmd);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->status.code, 1) << failed->out << failed->err;
  EXPECT_THAT(failed->err, StartsWith("FALHA: refresh_spaces: listar espaços: resposta GET /spaces: HTTP 503"));
  EXPECT_EQ(failed->out.find("OK:"), std::string::npos);

  // A second space, and then its settings fail.
  test::TestSpace fotos;
  fotos.name = "Fotos";
  fotos.encrypted = true;  // its remote is a section of rclone.gen.conf
  std::string fotos_id = test::create_space(road.service(), a.token, fotos);
  road.become(a);
  auto conn = load_connections(LocalStore::from_environment()).at(0);
  ASSERT_TRUE(
      save_space_path(LocalStore::from_environment(), fotos_id, (a.app / "fotos").string(), conn.id, "fotos").ok());
  ASSERT_TRUE(set_space_activated(LocalStore::from_environment(), fotos_id, true).ok());
  write_text(a.app / "fotos/f.jpg", "f");
  expect_ok(road.sync_once(a), "A");
  const fs::path conf = a.app / "tovara/rclone.gen.conf";
  const std::string sections = section_headers(read_text(conf));
  ASSERT_THAT(sections, HasSubstr(fotos_id));

  FaultyFront front(road.service().base_url(), fotos_id);
  write_text(a.local / "y.txt", "y");
  cmd = road.program_of(a, {"--sync-once"});
  cmd.env.push_back({"TOVARA_WORKER", front.base_url()});
  auto partly = run_process(cmd);
  ASSERT_TRUE(partly.ok());
  EXPECT_EQ(partly->status.code, 1) << partly->out << partly->err;
  EXPECT_THAT(partly->err, StartsWith("FALHA: rodada com erros: Fotos: config falhou: resposta GET /spaces/config?id=" +
                                      fotos_id + ": HTTP 503: serviço indisponível"));
  EXPECT_EQ(files_below(road.nas_folder()).size(), 2u);  // x.txt and y.txt, encrypted
  EXPECT_EQ(section_headers(read_text(conf)), sections);
}

// A state file that cannot be read fails the round, naming the file, and
// stays as it was (the engine of the desktop shows the same text).
TEST(Truth, UnreadableStateFilesFailTheRoundAndStayAsTheyAre) {
  MainRoad road(/*encrypted=*/false, 1);
  const Device& a = road.device(0);
  write_text(a.local / "x.txt", "x");
  expect_ok(road.sync_once(a), "A");
  const fs::path dir = a.app / "tovara";
  struct Case {
    const char* file;
    std::string damaged;
    bool token_in_file;  // the device token read from device.token, not the environment
  } cases[] = {
      {"spaces.json", "{\"a\": [1,", false},
      {"connections.json", std::string("\xFF\x01") + std::string(40, 'z'), false},
      {"device.token", std::string("\xFF\x01") + std::string(40, 'z'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = dir / c.file;
    const std::string good = read_text(file);
    write_text(file, c.damaged);
    ProcessSpec cmd = road.program_of(a, {"--sync-once"});
    if (c.token_in_file) cmd.env.push_back({"TOVARA_DEVICE_TOKEN", std::nullopt});
    auto out = run_process(cmd);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status.code, 1) << out->out << out->err;
    EXPECT_THAT(out->err, StartsWith(std::string("FALHA: ") + c.file +
                                     ": o arquivo existente não pôde ser lido e foi mantido: "));
    EXPECT_EQ(read_text(file), c.damaged);

    if (!c.token_in_file) {
      road.become(a);
      auto engine = Engine::create();
      EXPECT_FALSE(sync_once(*engine).ok());
      SyncStatus st = status_snapshot(*engine);
      EXPECT_EQ(st.state, "erro");
      EXPECT_THAT(st.detail.value_or(""), StartsWith(c.file));
      EXPECT_EQ(read_text(file), c.damaged);
    }
    if (good != "<ausente>") write_text(file, good);
    else fs::remove(file);
  }
  expect_ok(road.sync_once(a), "A");
}

// The desktop program's tick on an idle computer: nobody touches A, and
// what B writes arrives at A's next tick (its look at the NAS costs a few
// milliseconds, so it looks at every tick).
TEST(Truth, AnIdleComputerReceives) {
  MainRoad road(/*encrypted=*/true);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "base.txt", "b");
  road.become(a);
  auto engine = Engine::create();
  const auto t0 = std::chrono::steady_clock::now();
  tick_at(*engine, t0);  // the first tick's round
  ASSERT_TRUE(fs::exists(road.nas_folder()));
  expect_ok(road.sync_once(b), "B");
  write_text(b.local / "de-B.txt", "olá");
  expect_ok(road.sync_once(b), "B");

  road.become(a);
  tick_at(*engine, t0 + 15s);
  EXPECT_EQ(read_text(a.local / "de-B.txt"), "olá");

  // Nothing changed anywhere since: the next idle minute looks at the NAS
  // and runs no bisync (its listings stay as they are).
  auto listings = [&] {
    std::string out;
    for (const auto& e : fs::directory_iterator(a.app / "tovara/workdirs" / road.space_id()))
      out += e.path().filename().string() + "@" +
             std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()) + "\n";
    return out;
  };
  const std::string after_round = listings();
  tick_at(*engine, t0 + 30s);
  tick_at(*engine, t0 + 45s);
  tick_at(*engine, t0 + 120s);
  tick_at(*engine, t0 + 180s);
  EXPECT_EQ(listings(), after_round);
}

// A rename or a move at the NAS keeps the file's size and time (and the
// folders' times, put back here as a NAS that keeps them does): the idle
// minute still sees it, runs a round, and the new name reaches this
// computer once the deletion of the old one is confirmed.
TEST(Truth, AnIdleComputerSeesRenamesAtTheNas) {
  MainRoad road(/*encrypted=*/false, 1);
  const Device& a = road.device(0);
  write_text(a.local / "antes.txt", "renomeado");
  write_text(a.local / "pasta/movido.txt", "movido");
  write_text(a.local / "outra/fica.txt", "fica");
  road.become(a);
  auto engine = Engine::create();
  const auto t0 = std::chrono::steady_clock::now();
  tick_at(*engine, t0);  // the first tick's round: the baseline
  ASSERT_EQ(read_text(road.nas_folder() / "antes.txt"), "renomeado");
  // The first idle minute looks at the NAS as the baseline left it.
  tick_at(*engine, t0 + 60s);
  ASSERT_FALSE(status_snapshot(*engine).spaces.at(0).pending.has_value());

  const fs::path nas = road.nas_folder();
  struct Step {
    const char* what;
    fs::path from, to;
    std::vector<std::string> after;  // A's files once it is confirmed
  } steps[] = {
      {"renomeado", nas / "antes.txt", nas / "depois.txt", {"depois.txt", "outra/fica.txt", "pasta/movido.txt"}},
      {"movido",
       nas / "pasta/movido.txt",
       nas / "outra/movido.txt",
       {"depois.txt", "outra/fica.txt", "outra/movido.txt"}},
  };
  auto minute = t0 + 60s;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto from_dir = fs::last_write_time(step.from.parent_path());
    const auto to_dir = fs::last_write_time(step.to.parent_path());
    fs::rename(step.from, step.to);
    fs::last_write_time(step.from.parent_path(), from_dir);
    fs::last_write_time(step.to.parent_path(), to_dir);

    minute += 60s;
    tick_at(*engine, minute);
    SyncStatus st = status_snapshot(*engine);
    ASSERT_EQ(st.spaces.size(), 1u);
    ASSERT_TRUE(st.spaces[0].pending.has_value()) << "the idle minute ran no round";
    EXPECT_EQ(st.spaces[0].pending->to_local, 1u);
    EXPECT_EQ(st.spaces[0].pending->deletes, 1u);
    ASSERT_TRUE(sync_space(*engine, road.space_id()).ok());
    EXPECT_EQ(files_below(a.local), step.after);
    EXPECT_EQ(read_text(a.local / fs::relative(step.to, nas)), step.what);
  }
}

}  // namespace
}  // namespace tovara::e2e
