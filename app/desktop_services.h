#pragma once
// What the window asks of the desktop: show a file in the file manager, and
// the file manager's name as the user knows it.
#include <QString>

#include <functional>

namespace ombrel {

// Shows `path` selected in the file manager where the desktop offers that,
// else opens its folder; calls `done` on the main thread with whether
// anything was shown.
void revealInFileBrowser(const QString& path, std::function<void(bool)> done);

// "访达" on macOS; elsewhere the name of the desktop's default folder
// handler in the user's language, or "文件管理器" when none is known. Reads
// files and may run `xdg-mime`: call it off the main thread.
QString fileManagerName();

}  // namespace ombrel
