#pragma once
// What the window asks of the desktop: show a file in the file manager, and
// the file manager's name as the user knows it.
#include <QString>

#include <functional>

namespace ombrel {

// What the desktop confirmed of a reveal.
enum class RevealOutcome {
  Located,       // the file manager answered that it shows the file selected
  FolderOpened,  // the folder opener exited with success
  NotShown,      // an error, no answer in time, or nothing to show it with
};

// Shows `path` selected in the file manager where the desktop offers that,
// else opens its folder; calls `done` once on the main thread with what was
// confirmed, within `budgetMs` whatever the file manager does (a hung one
// counts as not shown).
void revealInFileBrowser(const QString& path, std::function<void(RevealOutcome)> done, int budgetMs = 700);

// "访达" on macOS; elsewhere the name of the desktop's default folder
// handler in the user's language, or "文件管理器" when none is known. Reads
// files and may run `xdg-mime`: call it off the main thread.
QString fileManagerName();

}  // namespace ombrel
