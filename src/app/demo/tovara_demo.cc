// The demonstration behind scripts/demo: a control service on loopback with
// a temporary data folder, one account with two computers paired to it, a
// NAS space in a temporary folder, and a file written on one computer
// arriving on the other through `tovara --sync-once`. Everything it makes is
// removed when it ends.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/broken_pipe.h"
#include "sync_devices.h"

using namespace tovara;
using namespace tovara::e2e;

namespace {

void show_round(const MainRoad& road, const Device& d) {
  ProcessOutput out = road.sync_once(d);
  std::string line = out.status.success() ? out.out.substr(out.out.rfind("OK:")) : "FALHA: " + out.err;
  std::printf("  computador %s: tovara --sync-once → %s", d.name.c_str(), line.c_str());
  if (!out.status.success()) throw std::runtime_error("a rodada falhou");
}

}  // namespace

int main() {
  tovara::ignore_broken_pipes();
  try {
    std::printf("Tovara: demonstração com dois computadores\n");
    MainRoad road(/*encrypted=*/false);
    const Device& a = road.device(0);
    const Device& b = road.device(1);
    std::printf("  serviço de controle: %s\n", road.service().base_url().c_str());
    std::printf("  pasta do espaço no computador A: %s\n", a.local.c_str());
    std::printf("  pasta do espaço no computador B: %s\n", b.local.c_str());
    std::printf("  NAS: %s\n\n", road.nas_root().c_str());

    write_text(a.local / "bem-vindo.txt", "Olá do computador A!\n");
    std::printf("1. A escreve bem-vindo.txt\n");
    show_round(road, a);
    show_round(road, b);
    std::printf("   B lê bem-vindo.txt: %s\n", read_text(b.local / "bem-vindo.txt").c_str());

    write_text(b.local / "resposta.txt", "Oi, aqui é o B.\n");
    std::printf("2. B escreve resposta.txt\n");
    show_round(road, b);
    show_round(road, a);
    std::printf("   A lê resposta.txt: %s\n", read_text(a.local / "resposta.txt").c_str());

    bool same = files_below(a.local) == files_below(b.local) &&
                read_text(b.local / "bem-vindo.txt") == read_text(a.local / "bem-vindo.txt");
    std::printf("%s\n", same ? "As duas pastas estão idênticas. Limpando tudo." : "As pastas diferem!");
    return same ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demonstração falhou: %s\n", e.what());
    return 1;
  }
}
