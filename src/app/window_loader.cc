#include "app/window_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "platform/current_executable.h"

namespace tovara {
namespace {

constexpr std::size_t round_up(std::size_t n, std::size_t align) { return (n + align - 1) / align * align; }

// The GNU build id of the loaded object at `base`, in lower-case hex;
// empty when it has none.
struct BuildIdSearch {
  ElfW(Addr) base;
  std::string id;
};

int read_build_id(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<BuildIdSearch*>(data);
  if (info->dlpi_addr != search.base) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    // Notes are padded to their segment's alignment (4, or 8 for the
    // property notes' segment).
    std::size_t align = segment.p_align == 8 ? 8 : 4;
    auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    const unsigned char* end = at + segment.p_memsz;
    while (static_cast<std::size_t>(end - at) >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const unsigned char* name = at + sizeof note;
      if (static_cast<std::size_t>(end - name) < round_up(note.n_namesz, align)) break;
      const unsigned char* desc = name + round_up(note.n_namesz, align);
      if (static_cast<std::size_t>(end - desc) < round_up(note.n_descsz, align)) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (std::size_t b = 0; b < note.n_descsz; ++b) {
          search.id += kHex[desc[b] >> 4];
          search.id += kHex[desc[b] & 0xf];
        }
        return 1;
      }
      at = desc + round_up(note.n_descsz, align);
    }
  }
  return 1;
}

std::string build_id_of(void* module) {
  link_map* map = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
  BuildIdSearch search{map->l_addr, {}};
  ::dl_iterate_phdr(read_build_id, &search);
  return search.id;
}

}  // namespace

std::vector<std::filesystem::path> window_module_candidates(const std::filesystem::path& exe_dir) {
  return {exe_dir / kWindowModuleFile, exe_dir.parent_path() / "lib" / "tovara" / kWindowModuleFile};
}

Error run_window_module(const WindowStart& start, std::string_view build_id) {
  std::filesystem::path exe = current_executable();
  // Only absolute paths: a bare file name would send dlopen down the search path.
  if (!exe.is_absolute()) return Error("executável não encontrado (/proc/self/exe)");

  std::optional<std::string> first_missing;
  for (const auto& path : window_module_candidates(exe.parent_path())) {
    // Bound lazily, as the window's libraries were when the executable
    // linked them: binding the whole of WebKit at once costs the window's
    // start time. The module binds its own calls at load (it is linked
    // with -z now), so one this executable lacks fails here, by name.
    // Global, as they were then too: what GTK loads later finds them.
    void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!module) {
      std::string reason = ::dlerror();
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) return Error(reason);
      if (!first_missing) first_missing = reason;
      continue;
    }
    if (build_id_of(module) != build_id) return Error(path.string() + ": o módulo da janela é de outra compilação");
    auto entry = reinterpret_cast<WindowEntry>(::dlsym(module, kWindowEntryName));
    if (!entry) return Error(::dlerror());
    entry(&start);
  }
  return Error(first_missing.value_or(std::string(kWindowModuleFile) + " não encontrado"));
}

}  // namespace tovara
