#pragma once
// What tests expect of the stage list, read from the list itself: a stage's
// "[k/N name]", the steps a successful install records, in order. A new stage
// changes these and no test that uses them.
#include <string>
#include <vector>

#include "core/install_stages.h"

namespace ombrel::test {

// "[k/N name]", as the front end shows a stage.
inline std::string stageLabel(InstallStage s) {
  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on a literal
  // added to a temporary string.
  std::string label = "[";
  label += std::to_string(static_cast<int>(s));
  label += '/';
  label += std::to_string(kInstallStageCount);
  label += ' ';
  label += stageInfo(s).name;
  label += ']';
  return label;
}

// "[k]", as a test's observer notes a stage.
inline std::string stageMark(InstallStage s) { return "[" + std::to_string(static_cast<int>(s)) + "]"; }

// The steps whose ok events a successful install records when it is not asked
// to install the base application, in order; those of the stages before
// `before` (the last stage records none: by default, all).
inline std::vector<DiagStep> successSteps(InstallStage before = InstallStage::Done) {
  std::vector<DiagStep> out;
  for (const InstallStageInfo& row : kInstallStages) {
    if (row.stage >= before) break;
    if (row.eventsOnSuccess == 0) continue;
    for (DiagStep s : row.steps()) out.push_back(s);
  }
  return out;
}

inline std::vector<std::string> successStepNames(InstallStage before = InstallStage::Done) {
  std::vector<std::string> out;
  for (DiagStep s : successSteps(before)) out.emplace_back(diagStepWire(s));
  return out;
}

}  // namespace ombrel::test
