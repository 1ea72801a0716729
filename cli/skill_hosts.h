#pragma once
// The skill hosts the front end accepts for --skills: the keys the release's
// install core knows (its HOSTS table, read at build time), checked before
// anything is downloaded.
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

struct KnownSkillHost {
  std::string_view key;    // what --skills names and the install core receives
  std::string_view label;  // how people know it
};

const std::vector<KnownSkillHost>& knownSkillHosts();

// "claude-code、codex、…": the keys, for a message.
std::string knownSkillHostKeys();

// The named hosts that are not known, in the order given, each once.
std::vector<std::string> unknownSkillHosts(const std::vector<std::string>& named);

}  // namespace ombrel
