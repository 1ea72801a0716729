#pragma once
// The window's own texts, in one place so that each area and its tests read
// the same words.
#include <QString>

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
inline constexpr const char* kFailureHelp =
    "如需排查，请点击窗口底部的「导出诊断日志」按钮，生成一份已脱敏的压缩包。";
inline constexpr const char* kSavePanelTitle = "导出脱敏诊断日志 (.zip)";
inline constexpr const char* kSavePanelMessage =
    "诊断包只包含各安装阶段的状态码、字节数和环境摘要；邮箱地址与本机路径会被自动移除，不会自动上传到任何地方。";
inline constexpr const char* kBadgeProbing = "环境状态：正在检测…";
inline constexpr const char* kCancelled = "操作已取消";

inline QString q(const char* s) { return QString::fromUtf8(s); }
inline QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace ombrel::texts
