#pragma once
// The window's own texts, in one place so that each area and its tests read
// the same words.
#include <QString>

#include <cstdint>
#include <string>

namespace ombrel::texts {

inline constexpr const char* kWindowTitle = "Ombrel VM 信箱安装器 · 图形向导（预览版）";
inline constexpr const char* kHeading = "OmbrelVMManager-Mailbox 一键图形安装";
inline constexpr const char* kSubtitle =
    "全程双公钥 Ed25519 离线验签、开源底座 SHA-256 校验，自动安装 CLI 并引导配置本机 AI 总控 Skill。";
inline constexpr const char* kCltButtonTitle = "安装系统命令行组件 (Xcode CLT)";
inline constexpr const char* kCltMissingText =
    "本机尚未安装 Xcode 命令行工具（Python 3 / git），请先点击右侧按钮安装，完成后将自动就绪。";
inline constexpr const char* kInstallBaseTitle =
    "若本机尚未安装免费开源底座 Ombrel VM Manager，自动下载并安装（强制校验 SHA-256）";
inline constexpr const char* kStartTitle = "开始一键安装";
inline constexpr const char* kCancelTitle = "取消安装";
inline constexpr const char* kLogFirstLine = "安装器已就绪：确认上方环境状态后，点击「开始一键安装」。";
inline constexpr const char* kSkillHeading = "确认接入本机 AI 总控 Skill（安装完成后在此填充）";
inline constexpr const char* kApplyTitle = "确认写入所选 AI 总控 Skill";
inline constexpr const char* kOpenBaseTitle = "立即打开 Ombrel VM 管理器";
inline constexpr const char* kExportTitle = "导出诊断日志";
inline constexpr const char* kChecklistHint =
    "安装完成后，请打开 Ombrel VM 管理器 → 选择或新建一台虚拟机 → 点击「一键绑定信箱目录」，并在客机内登录 "
    "Claude Code。";
inline constexpr const char* kQuitTitle = "退出 Ombrel VM 信箱安装器";
inline constexpr const char* kMenuTitle = "Ombrel VM 信箱安装器";
inline constexpr const char* kAlertButton = "知道了";
inline constexpr const char* kAlertButtons = "提示按钮";
inline constexpr const char* kFailureHelp =
    "如需排查，请点击窗口底部的「导出诊断日志」按钮，生成一份已脱敏的压缩包。";
inline constexpr const char* kSavePanelTitle = "导出脱敏诊断日志 (.zip)";
inline constexpr const char* kSavePanelMessage =
    "诊断包只包含各安装阶段的状态码、字节数和环境摘要；邮箱地址与本机路径会被自动移除，不会自动上传到任何地方。";
inline constexpr const char* kBadgeProbing = "环境状态：正在检测…";
inline constexpr const char* kCancelled = "操作已取消";

// The log, the alerts and what assistive tools are told.
// Latin script first: readable where no Chinese font is installed.
inline constexpr const char* kNoChineseFont =
    "No font that can show Chinese was found: the window's text may appear as boxes. Install a CJK font "
    "(for example Noto Sans CJK SC) and reopen the installer. / "
    "未找到可显示中文的字体，界面文字可能显示为方框：请安装 Noto Sans CJK SC 等中文字体后重新打开安装器。";
inline constexpr const char* kToolsInstallerStarted =
    "已拉起系统 Xcode Command Line Tools 安装向导，正在每 3 秒自动检测安装完成...";
inline constexpr const char* kToolsInstallerMissing =
    "未能拉起系统 Xcode Command Line Tools 安装向导（本机没有可用的安装程序），请自行安装后等待自动检测（每 3 秒一次）。";
inline constexpr const char* kToolsArrived = "系统命令行组件已安装完成，可以开始一键安装！";
inline constexpr const char* kCannotOpenApp = "系统无法打开该应用：";
inline constexpr const char* kBaseInstalled = "已装开源底座 v";
inline constexpr const char* kBaseMissingBefore = "未检测到开源底座（将自动补装 v";
inline constexpr const char* kBaseMissingAfter = "）";
inline constexpr const char* kInstallDone = "安装完成：已安装版本 ";
inline constexpr const char* kInstallAborted = "安装中止：";
inline constexpr const char* kInstallFailedTitle = "安装失败";
inline constexpr const char* kInstallFailedSpoken = "安装失败：";
inline constexpr const char* kInstallCancelledSpoken = "安装已取消，原有版本保持不变";
inline constexpr const char* kRestartedDownload = "上次的下载已取消，不会续传：本次从头下载。";
inline constexpr const char* kNoHostTitle = "未选择任何总控";
inline constexpr const char* kNoHostText = "请至少勾选一个 AI 总控目录，或直接点击「立即打开 Ombrel VM 管理器」。";
inline constexpr const char* kWritingSkills = "正在向所选总控写入标准 Skill（含 CLI 绝对路径）：";
inline constexpr const char* kSkillsWritten = "Skill 写入完成！";
inline constexpr const char* kSkillsFailed = "Skill 写入失败：";
inline constexpr const char* kSkillsFailedTitle = "Skill 写入失败";
inline constexpr const char* kNoBaseTitle = "未找到底座应用";
inline constexpr const char* kNoBaseText = "请先安装 Ombrel VM 管理器。";
inline constexpr const char* kOpenFailedTitle = "打开失败";
inline constexpr const char* kExporting = "正在后台打包脱敏诊断日志…";
inline constexpr const char* kExportedLog = "已导出脱敏诊断包：";
inline constexpr const char* kExportFailed = "导出诊断日志失败：";
inline constexpr const char* kExportFailedTitle = "导出诊断日志失败";
inline constexpr const char* kExportedTitle = "诊断日志已导出";
inline constexpr const char* kExportedBundle = "已生成脱敏诊断包：\n";
inline constexpr const char* kExportedToCache = "\n（所选位置不可写，已自动保存到私有缓存目录）";
inline constexpr const char* kCopyPathTitle = "复制路径";
inline constexpr const char* kPathCopied = "已复制诊断包路径：";
inline constexpr const char* kZipFilter = "ZIP 压缩包 (*.zip)";
inline constexpr const char* kSkillWrittenMark = " · 已写入";

// The rooms' names and descriptions for assistive tools, and their status texts.
inline constexpr const char* kAlertButtonHelp = "关闭此提示";
inline constexpr const char* kFinder = "访达";
inline constexpr const char* kFileManager = "文件管理器";
inline constexpr const char* kBadgeName = "环境状态";
inline constexpr const char* kBadgePrefix = "环境状态：";
inline constexpr const char* kToolsReady = "系统组件就绪";
inline constexpr const char* kToolsWaiting = "等待安装 Xcode CLT";
inline constexpr const char* kBannerName = "命令行组件提示";
inline constexpr const char* kBannerLabelName = "命令行组件状态";
inline constexpr const char* kSeconds = " 秒";
inline constexpr const char* kMinutes = " 分 ";
inline constexpr const char* kMinutesEnd = " 分";
inline constexpr const char* kHours = " 小时 ";
inline constexpr const char* kBytes = " 字节";
inline constexpr const char* kTimeLeft = "剩余约 ";
inline constexpr const char* kInstallBaseHelp = "缺少底座时一并下载安装，并校验 SHA-256";
inline constexpr const char* kStartHelp = "下载、验签并安装信箱附加组件";
inline constexpr const char* kProgressName = "安装进度";
inline constexpr const char* kProgressNamePrefix = "安装进度：";
inline constexpr const char* kProgressHelp = "下载与安装的进度";
inline constexpr const char* kCancelHelp = "停止正在进行的安装，保留原有版本";
inline constexpr const char* kLogName = "安装日志";
inline constexpr const char* kLogHelp = "安装过程的逐行记录";
inline constexpr const char* kPaneName = "安装结果";
inline constexpr const char* kSkillBoxName = "AI 总控列表";
inline constexpr const char* kExportHelp = "生成一份已脱敏的诊断压缩包，不会自动上传";
inline constexpr const char* kChecklistName = "就绪清单";
inline constexpr const char* kHostDetected = "（已检测到）";
inline constexpr const char* kHostMissing = "（未检测到目录）";
inline constexpr const char* kChecklistHead = "当前就绪清单：\n";
inline constexpr const char* kChecklistNext =
    "\n下一步：点「立即打开 Ombrel VM 管理器」→ 选择或新建一台虚拟机 → 一键绑定信箱共享目录，并在客机内登录 Claude Code。";

inline QString q(const char* s) { return QString::fromUtf8(s); }
inline QString q(const std::string& s) { return QString::fromStdString(s); }

// "（4,015,336 字节）" after a file name in the log.
inline std::string bytesSuffix(std::int64_t n) { return "（" + std::to_string(n) + " 字节）"; }
inline QString exportLocated(const QString& fileManager) {
  return q("\n\n已在") + fileManager + q("中定位该文件，发送给技术支持前可随时打开复查。");
}
inline QString exportFolderOpened(const QString& folder) {
  return q("\n\n已打开该文件所在的文件夹：") + folder + q("\n发送给技术支持前可随时打开复查。");
}
inline QString exportNotShown(const QString& fileManager, const QString& folder) {
  return q("\n\n未能确认") + fileManager + q("已显示该文件。它保存在文件夹：\n") + folder +
         q("\n可点击「复制路径」，再自行打开；发送给技术支持前可随时打开复查。");
}

}  // namespace ombrel::texts
