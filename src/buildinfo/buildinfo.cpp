// Merges the values start-up passes in with what the build recorded. The
// caller's values always take precedence; the recorded settings only fill
// what the caller left empty, so a release build stamped with an explicit
// commit never shows a locally recorded one.
#include "buildinfo/buildinfo.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace korvel::buildinfo {
namespace {

void appendTags(std::vector<std::string>& tags, std::string_view value) {
  while (true) {
    const auto comma = value.find(',');
    const auto piece = trimSpace(value.substr(0, comma));
    if (!piece.empty()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string Info::String() const {
  if (Commit.empty()) return Version;
  return Version + " (" + ShortCommit(Commit) + ")";
}

Info New(std::string_view name, std::string_view version, std::string_view commit, std::string_view date) {
  return New(name, version, commit, date, thisBuild());
}

Info New(std::string_view name, std::string_view version, std::string_view commit, std::string_view date,
         const BuildRecord& build) {
  Info info{
      .Name = std::string(name),
      .Version = version.empty() ? std::string("dev") : std::string(version),
      .Commit = std::string(commit),
      .Date = std::string(date),
      .ToolchainVersion = build.toolchainVersion,
      .Platform = build.platform,
      .Tags = {},
  };
  if (!build.settings) return info;

  bool modified = false;
  for (const auto& [key, value] : *build.settings) {
    if (key == "vcs.revision") {
      if (info.Commit.empty()) info.Commit = value;
    } else if (key == "vcs.time") {
      if (info.Date.empty()) info.Date = value;
    } else if (key == "vcs.modified") {
      modified = value == "true";
    } else if (key == "-tags") {
      appendTags(info.Tags, value);
    }
  }
  // Only a commit taken from the recorded checkout can be known to be dirty;
  // one given by the caller describes itself.
  if (modified && commit.empty() && !info.Commit.empty()) info.Commit += "-dirty";
  std::sort(info.Tags.begin(), info.Tags.end());
  return info;
}

std::string ShortCommit(std::string_view commit) {
  if (commit.size() > 12 && commit.substr(0, 12).find('-') == std::string_view::npos) {
    return std::string(commit.substr(0, 12));
  }
  return std::string(commit);
}

}  // namespace korvel::buildinfo
