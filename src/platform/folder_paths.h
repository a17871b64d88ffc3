// What a folder typed by a person means: a folder on this computer (the
// working folder of a space, a NAS root, the folder whose sub-folders the
// wizard offers) and a folder inside a connection (a space's subfolder on
// its NAS or Drive).
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace tovara {

// The refusal of a path that is neither absolute nor under "~"; {} is a
// folder name for the example.
inline constexpr std::string_view kFullPathHint = "use um caminho completo, como ~/Sync/{}";
inline constexpr std::string_view kLocalControlCharacter = "o caminho tem um caractere de controle";
inline constexpr std::string_view kHomeUnknown = "pasta pessoal desconhecida (HOME)";
inline constexpr std::string_view kSubfolderOutside =
    "a pasta dentro da conexão fica dentro dela: nomes separados por \"/\", sem \".\" nem \"..\"";
inline constexpr std::string_view kSubfolderControlCharacter = "a pasta dentro da conexão tem um caractere de controle";
// The refusal of an empty subfolder where an empty one would mean the
// connection's root (a NAS): "/" (the page's "usar a raiz da conexão")
// chooses that root on purpose.
inline constexpr std::string_view kChooseSubfolder =
    "escolha a pasta dentro da conexão ou marque \"usar a raiz da conexão\"";

// True for the code points of the Unicode control category (U+0000..U+001F,
// U+007F..U+009F) anywhere in `text`.
bool has_control_character(std::string_view text);

// The home folder: $HOME when it is absolute, else the user database's.
Result<std::string> home_folder();

// The folder on this computer that `typed` names, trimmed of white space:
// "~" is the home folder and "~/x" the folder x inside it; any other path
// must be absolute, since a relative one would land under whatever folder
// the program was started in. An empty text stays empty. A relative path is
// refused with kFullPathHint, its example named after the path's last folder
// name, or `example` when it has none.
Result<std::string> local_folder_of(std::string_view typed, std::string_view example);

// A folder inside a connection, as stored: trimmed, leading and trailing "/"
// dropped. Refused when a name in it is empty, "." or "..", so that it can
// never name a folder outside the connection. `root_chosen` tells a text
// made only of "/" (the connection's root on purpose) from an empty one.
struct Subfolder {
  std::string path;
  bool root_chosen = false;
};
Result<Subfolder> subfolder_of(std::string_view typed);

// Whether a stored subfolder stays inside its connection (empty: the root):
// no name in it empty, "." or "..", a trailing "/" aside. One that begins
// with "/" would replace the connection's folder when joined to it.
bool stays_inside(std::string_view stored_subfolder);

}  // namespace tovara
