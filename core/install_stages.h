#pragma once
// The one stage list. The diagnostics' steps and their wire names, the
// observer's stages, the step a failure or a cancellation in a stage records
// and a front end's "[k/N name]" display are all read from the tables below;
// adding a stage is its enumerators, its rows here, and the stage's own function.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace ombrel {

// Every step of the closed diagnostic vocabulary, in wire order; diagExport
// closes the list.
enum class DiagStep {
  envCheck, cltCheck, baseDetect, baseDownload, baseVerify, baseInstall, mailboxAuth,
  mailboxDownload, mailboxVerify, mailboxExtract, mailboxInstall, skillsIntegrate, diagExport,
};

struct DiagStepInfo {
  DiagStep step;
  std::string_view wire;  // the step's name in events and exports: "mailbox_auth"
};

// Indexed by DiagStep; each row is checked against its index below.
inline constexpr auto kDiagSteps = std::to_array<DiagStepInfo>({
    {DiagStep::envCheck, "env_check"},
    {DiagStep::cltCheck, "clt_check"},
    {DiagStep::baseDetect, "base_detect"},
    {DiagStep::baseDownload, "base_download"},
    {DiagStep::baseVerify, "base_verify"},
    {DiagStep::baseInstall, "base_install"},
    {DiagStep::mailboxAuth, "mailbox_auth"},
    {DiagStep::mailboxDownload, "mailbox_download"},
    {DiagStep::mailboxVerify, "mailbox_verify"},
    {DiagStep::mailboxExtract, "mailbox_extract"},
    {DiagStep::mailboxInstall, "mailbox_install"},
    {DiagStep::skillsIntegrate, "skills_integrate"},
    {DiagStep::diagExport, "diag_export"},
});

constexpr bool diagStepRowsInOrder() {
  for (std::size_t i = 0; i < kDiagSteps.size(); ++i)
    if (static_cast<std::size_t>(kDiagSteps[i].step) != i || kDiagSteps[i].wire.empty()) return false;
  return static_cast<std::size_t>(DiagStep::diagExport) + 1 == kDiagSteps.size();
}
static_assert(diagStepRowsInOrder(), "kDiagSteps has one row per DiagStep, in enumerator order");

constexpr std::string_view diagStepWire(DiagStep step) { return kDiagSteps[static_cast<std::size_t>(step)].wire; }

// The install's stages, numbered from 1 in the order they run.
enum class InstallStage { BaseApp = 1, Authorize, Download, Verify, Extract, Handoff, Done };

struct InstallStageInfo {
  InstallStage stage;
  std::string_view name;  // what a person reads: "下载授权"
  std::string_view key;   // stable snake_case for machines: "authorize"
  // The diagnostic steps that record events while this stage runs.
  std::array<DiagStep, 4> stepStorage;
  std::size_t stepCount;
  // The step a failure or a cancellation in this stage is recorded and
  // reported under, when the error does not name its own.
  DiagStep failureStep;
  // Events a successful install records in this stage when it is not asked
  // to install the base application.
  int eventsOnSuccess;

  constexpr std::span<const DiagStep> steps() const { return {stepStorage.data(), stepCount}; }
};

inline constexpr auto kInstallStages = std::to_array<InstallStageInfo>({
    {InstallStage::BaseApp, "开源底座", "base_app",
     {DiagStep::baseDetect, DiagStep::baseDownload, DiagStep::baseVerify, DiagStep::baseInstall}, 4,
     DiagStep::baseDownload, 0},
    {InstallStage::Authorize, "下载授权", "authorize", {DiagStep::mailboxAuth}, 1, DiagStep::mailboxAuth, 1},
    {InstallStage::Download, "下载发布包", "download", {DiagStep::mailboxDownload}, 1, DiagStep::mailboxDownload, 1},
    {InstallStage::Verify, "验签", "verify", {DiagStep::mailboxVerify}, 1, DiagStep::mailboxVerify, 1},
    {InstallStage::Extract, "解压", "extract", {DiagStep::mailboxExtract}, 1, DiagStep::mailboxExtract, 1},
    {InstallStage::Handoff, "安装核心", "install_core", {DiagStep::mailboxInstall}, 1, DiagStep::mailboxInstall, 1},
    // Past the hand-off, what fails is the install core's work.
    {InstallStage::Done, "完成", "done", {}, 0, DiagStep::mailboxInstall, 0},
});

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

// The step a failure or cancellation in `stage` records.
constexpr DiagStep failureStepOf(InstallStage stage) { return stageInfo(stage).failureStep; }

constexpr bool installStageRowInPlace(std::size_t i) {
  const InstallStageInfo& row = kInstallStages[i];
  if (static_cast<std::size_t>(row.stage) != i + 1 || row.name.empty() || row.key.empty()) return false;
  // A stage with steps fails under one of them.
  if (row.stepCount == 0) return true;
  for (DiagStep s : row.steps())
    if (s == row.failureStep) return true;
  return false;
}
static_assert([] {
  for (std::size_t i = 0; i < kInstallStages.size(); ++i)
    if (!installStageRowInPlace(i)) return false;
  return static_cast<std::size_t>(InstallStage::Done) == kInstallStages.size();
}(), "kInstallStages has one row per InstallStage, numbered from 1, each failing under one of its steps");

}  // namespace ombrel
