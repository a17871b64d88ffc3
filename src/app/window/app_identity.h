// The program's identity and its one window: constant data, never read from
// a file or the environment.
#pragma once

#include <string_view>

namespace tovara {

inline constexpr std::string_view kProductName = "Tovara";
inline constexpr std::string_view kAppVersion = "0.1.16";
inline constexpr std::string_view kAppIdentifier = "com.quenmoor.sync";
inline constexpr std::string_view kPackageName = "tovara";
inline constexpr std::string_view kPackageDescription =
    "Sincronizador interno Quenmoor — tray, rclone bisync, lock distribuído";

struct SemVer {
  int major, minor, patch;
};
inline constexpr SemVer kAppSemVer{0, 1, 16};

// The window `main`: created hidden, shown by the set-up step unless
// --hidden, hidden instead of closed.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Tovara";
inline constexpr int kMainWindowWidth = 760;  // content area, logical pixels
inline constexpr int kMainWindowHeight = 560;

// The tray item.
inline constexpr std::string_view kTrayId = "tovara-tray";
inline constexpr std::string_view kTrayTooltip = "Tovara — ocioso";
inline constexpr std::string_view kTrayOpen = "Abrir painel";
inline constexpr std::string_view kTraySyncNow = "Sincronizar agora";
inline constexpr std::string_view kTrayQuit = "Sair";

// Exit status of a start that cannot go on.
inline constexpr int kFatalStartStatus = 101;
inline constexpr std::string_view kStartFailure = "erro ao iniciar o Tovara: ";

// Lets WebKitWebDriver drive the window. Only tests pass it; without it the
// window accepts no automation.
inline constexpr std::string_view kAutomationFlag = "--automation";

}  // namespace tovara
