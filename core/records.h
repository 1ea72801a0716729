#pragma once
// Plain value records handed from the pipeline to the front ends.
#include <optional>
#include <string>
#include <vector>

namespace ombrel {

struct SkillHostItem {
  std::string host;
  std::string label;
  bool detected;
  bool installed;
  bool operator==(const SkillHostItem&) const = default;
};

struct ChecklistItem {
  std::string id;
  std::string label;
  bool done;
  bool operator==(const ChecklistItem&) const = default;
};

struct InstallOutcome {
  std::string version;
  std::string status;
  std::string cliPath;
  std::optional<std::string> baseAppPath;
  std::vector<SkillHostItem> skills;
  std::vector<ChecklistItem> checklist;
  std::vector<std::string> warnings;
  bool operator==(const InstallOutcome&) const = default;
};

struct BaseAppInfo {
  std::string path;
  std::string version;
  bool versionFromBundle = true;  // false: the key was missing or not a string ("0.0.0")
  bool operator==(const BaseAppInfo&) const = default;
};

}  // namespace ombrel
