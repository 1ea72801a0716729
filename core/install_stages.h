#pragma once
// The one stage list. The diagnostics' steps, the observer's stages and a front
// end's "[k/N name]" display are all read from kInstallStages; adding a stage is
// one row here, one enumerator below, and the stage's own function.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace ombrel {

// Every step of the closed diagnostic vocabulary, in wire order (the wire
// names live with the vocabulary).
enum class DiagStep {
  envCheck, cltCheck, baseDetect, baseDownload, baseVerify, baseInstall, mailboxAuth,
  mailboxDownload, mailboxVerify, mailboxExtract, mailboxInstall, skillsIntegrate, diagExport,
};

// The install's stages, numbered from 1 in the order they run.
enum class InstallStage { BaseApp = 1, Authorize, Download, Verify, Extract, Handoff, Done };

struct InstallStageInfo {
  InstallStage stage;
  std::string_view name;  // what a person reads: "下载授权"
  std::string_view key;   // stable snake_case for machines: "authorize"
  // The diagnostic steps that record events while this stage runs.
  std::array<DiagStep, 4> stepStorage;
  std::size_t stepCount;
  // Events a successful install records in this stage when it is not asked
  // to install the base application.
  int eventsOnSuccess;

  constexpr std::span<const DiagStep> steps() const { return {stepStorage.data(), stepCount}; }
};

inline constexpr std::array<InstallStageInfo, 7> kInstallStages = {{
    {InstallStage::BaseApp, "开源底座", "base_app",
     {DiagStep::baseDetect, DiagStep::baseDownload, DiagStep::baseVerify, DiagStep::baseInstall}, 4, 0},
    {InstallStage::Authorize, "下载授权", "authorize", {DiagStep::mailboxAuth}, 1, 1},
    {InstallStage::Download, "下载发布包", "download", {DiagStep::mailboxDownload}, 1, 1},
    {InstallStage::Verify, "验签", "verify", {DiagStep::mailboxVerify}, 1, 1},
    {InstallStage::Extract, "解压", "extract", {DiagStep::mailboxExtract}, 1, 1},
    {InstallStage::Handoff, "安装核心", "install_core", {DiagStep::mailboxInstall}, 1, 1},
    {InstallStage::Done, "完成", "done", {}, 0, 0},
}};

inline constexpr int kInstallStageCount = static_cast<int>(kInstallStages.size());

constexpr const InstallStageInfo& stageInfo(InstallStage stage) {
  return kInstallStages[static_cast<std::size_t>(stage) - 1];
}

// "开源底座", "下载授权", ... in list order.
constexpr const char* stageName(InstallStage stage) { return stageInfo(stage).name.data(); }

// The install stage a diagnostic step belongs to; none for steps outside an install.
constexpr std::optional<InstallStage> stageOfStep(DiagStep step) {
  for (const auto& info : kInstallStages)
    for (DiagStep s : info.steps())
      if (s == step) return info.stage;
  return std::nullopt;
}

// Events one successful install records when it is not asked to install the
// base application.
constexpr int eventsPerInstall() {
  int n = 0;
  for (const auto& info : kInstallStages) n += info.eventsOnSuccess;
  return n;
}

static_assert([] {
  for (std::size_t i = 0; i < kInstallStages.size(); ++i)
    if (static_cast<std::size_t>(kInstallStages[i].stage) != i + 1) return false;
  return true;
}(), "kInstallStages is in enumerator order, numbered from 1");

}  // namespace ombrel
