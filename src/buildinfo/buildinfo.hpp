// Describes the running executable: name, version, commit, build date,
// toolchain, platform and build tags, merged from the values start-up hands
// in and the settings the build recorded in the executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::buildinfo {

struct Info {
  std::string Name;
  std::string Version;
  std::string Commit;
  std::string Date;
  std::string ToolchainVersion;
  std::string Platform;
  std::vector<std::string> Tags;

  // "v0.1.0 (0123456789ab)", or the version alone without a commit.
  std::string String() const;
};

using Setting = std::pair<std::string, std::string>;

// What the build recorded: its ordered key/value settings (absent when the
// build recorded none), the toolchain version and the target platform.
struct BuildRecord {
  std::optional<std::vector<Setting>> settings;
  std::string toolchainVersion;
  std::string platform;
};

// The record of this executable's own build.
const BuildRecord& thisBuild();

Info New(std::string_view name, std::string_view version, std::string_view commit, std::string_view date);
// The same, against a given build record (tests use this).
Info New(std::string_view name, std::string_view version, std::string_view commit, std::string_view date,
         const BuildRecord& build);

// The first 12 bytes of a longer commit whose first 12 bytes hold no "-",
// otherwise the commit unchanged.
std::string ShortCommit(std::string_view commit);

}  // namespace korvel::buildinfo
