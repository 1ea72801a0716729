#include "app/desktop_services.h"

#ifndef __APPLE__
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#endif
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <exception>

#include "core/process_runner.h"

namespace ombrel {

void revealInFileBrowser(const QString& path, std::function<void(bool)> done) {
  const QString folder = QFileInfo(path).absolutePath();
#ifdef __APPLE__
  const bool ok = QProcess::startDetached(QStringLiteral("/usr/bin/open"), {QStringLiteral("-R"), path});
  done(ok || QDesktopServices::openUrl(QUrl::fromLocalFile(folder)));
#else
  auto openFolder = [folder, done] { done(QDesktopServices::openUrl(QUrl::fromLocalFile(folder))); };
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    openFolder();
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [openFolder, done](QDBusPendingCallWatcher* w) {
                     const bool shown = !w->isError();
                     w->deleteLater();
                     if (shown) {
                       done(true);
                     } else {
                       openFolder();
                     }
                   });
#endif
}

namespace {

// The Name of a desktop entry, in the user's language where it has one.
QString desktopEntryName(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text) || f.size() > 256 * 1024) return {};
  const QString lang = QLocale().name();  // zh_CN
  const QStringList keys = {QStringLiteral("Name[") + lang + QLatin1Char(']'),
                            QStringLiteral("Name[") + lang.section(QLatin1Char('_'), 0, 0) + QLatin1Char(']'),
                            QStringLiteral("Name[zh_CN]"), QStringLiteral("Name")};
  QMap<QString, QString> found;
  bool inEntry = false;
  while (!f.atEnd()) {
    const QString line = QString::fromUtf8(f.readLine()).trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inEntry = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!inEntry) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0) continue;
    const QString key = line.left(eq).trimmed();
    if (keys.contains(key) && !found.contains(key)) found.insert(key, line.mid(eq + 1).trimmed());
  }
  for (const QString& key : keys) {
    if (!found.value(key).isEmpty()) return found.value(key);
  }
  return {};
}

}  // namespace

QString fileManagerName() {
#ifdef __APPLE__
  return QString::fromUtf8("访达");
#else
  const QString fallback = QString::fromUtf8("文件管理器");
  const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
  if (xdgMime.isEmpty()) return fallback;
  std::string entry;
  try {
    EnvMap env = minimalEnv(qEnvironmentVariable("HOME").toStdString());
    for (const char* keep : {"XDG_DATA_DIRS", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",
                             "XDG_CURRENT_DESKTOP", "DISPLAY"}) {
      if (qEnvironmentVariableIsSet(keep)) env[keep] = qEnvironmentVariable(keep).toStdString();
    }
    const ProcessResult r = runProcess(xdgMime.toStdString(), {"query", "default", "inode/directory"},
                                       RunOptions{.env = env, .timeoutSeconds = 5});
    if (r.status != 0) return fallback;
    entry = r.out.substr(0, r.out.find('\n'));
  } catch (const std::exception&) {
    return fallback;
  }
  if (entry.empty() || entry.find('/') != std::string::npos || !QString::fromStdString(entry).endsWith(".desktop")) {
    return fallback;
  }
  const QString file = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, QString::fromStdString(entry));
  const QString name = file.isEmpty() ? QString() : desktopEntryName(file);
  return name.isEmpty() ? fallback : name;
#endif
}

}  // namespace ombrel
