/*
 * Checks how version, commit and date passed by the caller are merged with the settings recorded
 * by the build, and how the result is shortened for display. Tables with made-up records pin down
 * the precedence, dirty and tag rules through New, and the cutting rule through ShortCommit and
 * String. The last test runs the same merge on the record of the running binary and works out the
 * expected values from that record itself.
 */
#include "buildinfo/buildinfo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buildinfo/build_values.hpp"

namespace korvel::buildinfo {
namespace {

// The two commits differ from the first digit, so even the 12-digit form in String shows which
// source won.
const std::string commit40 = "0123456789abcdef0123456789abcdef01234567";
const std::string otherCommit = "fedcba9876543210fedcba9876543210fedcba98";

// Toolchain and platform are fixed here because New must hand them through unchanged whatever the
// settings say. A nullopt stands for a build that recorded no settings at all.
BuildRecord record(std::optional<std::vector<Setting>> settings) {
  return BuildRecord{std::move(settings), "GNU 12.2.0", "linux/amd64"};
}

TEST(BuildInfoNew, MergesCallerValuesWithBuildSettings) {
  struct Case {
    std::string name;
    // The caller's side of the merge; an empty string means not given, so a setting or the dev
    // default may step in.
    std::string version, commit, date;
    std::optional<std::vector<Setting>> settings;
    std::string wantVersion, wantCommit, wantDate;
    std::vector<std::string> wantTags;
    std::string wantString;
  };
  // In the blank-pieces case the tag text splits at its commas into six pieces, three of them
  // blank, and the rest sort to alpha, beta, zeta. Its literal is broken before beta because the b
  // would otherwise be read as another hex digit of \xa0. In the byte order case B (0x42) comes
  // before b (0x62), and the empty third setting adds nothing.
  const Case cases[] = {
      {"release values, no settings",
       "v0.1.0",
       commit40,
       "2024-03-05T06:07:08Z",
       std::nullopt,
       "v0.1.0",
       commit40,
       "2024-03-05T06:07:08Z",
       {},
       "v0.1.0 (0123456789ab)"},
      {"empty everything, no settings: dev and nothing else",
       "",
       "",
       "",
       std::nullopt,
       "dev",
       "",
       "",
       {},
       "dev"},
      {"commit and time from the settings",
       "",
       "",
       "",
       std::vector<Setting>{{"vcs.revision", commit40}, {"vcs.time", "2024-01-02T03:04:05Z"}},
       "dev",
       commit40,
       "2024-01-02T03:04:05Z",
       {},
       "dev (0123456789ab)"},
      {"first vcs.revision wins",
       "v1",
       "",
       "",
       std::vector<Setting>{{"vcs.revision", commit40}, {"vcs.revision", otherCommit}},
       "v1",
       commit40,
       "",
       {},
       "v1 (0123456789ab)"},
      {"caller commit and date win over the settings",
       "v1",
       otherCommit,
       "2020-01-01T00:00:00Z",
       std::vector<Setting>{{"vcs.revision", commit40}, {"vcs.time", "2024-01-02T03:04:05Z"}},
       "v1",
       otherCommit,
       "2020-01-01T00:00:00Z",
       {},
       "v1 (fedcba987654)"},
      {"vcs.time fills an empty date only, first one wins",
       "v1",
       commit40,
       "",
       std::vector<Setting>{{"vcs.time", "2024-01-02T03:04:05Z"}, {"vcs.time", "2025-01-01T00:00:00Z"}},
       "v1",
       commit40,
       "2024-01-02T03:04:05Z",
       {},
       "v1 (0123456789ab)"},
      {"modified recorded commit is dirty, mark hidden in String",
       "v0.1.0",
       "",
       "",
       std::vector<Setting>{{"vcs.revision", commit40}, {"vcs.modified", "true"}},
       "v0.1.0",
       commit40 + "-dirty",
       "",
       {},
       "v0.1.0 (0123456789ab)"},
      {"short dirty commit shown whole",
       "v0.1.0",
       "",
       "",
       std::vector<Setting>{{"vcs.modified", "true"}, {"vcs.revision", "abc1234"}},
       "v0.1.0",
       "abc1234-dirty",
       "",
       {},
       "v0.1.0 (abc1234-dirty)"},
      {"caller commit is never marked dirty",
       "v1",
       otherCommit,
       "",
       std::vector<Setting>{{"vcs.revision", commit40}, {"vcs.modified", "true"}},
       "v1",
       otherCommit,
       "",
       {},
       "v1 (fedcba987654)"},
      {"modified without any commit marks nothing",
       "v1",
       "",
       "",
       std::vector<Setting>{{"vcs.modified", "true"}},
       "v1",
       "",
       "",
       {},
       "v1"},
      {"tags: blank pieces dropped, pieces trimmed of any white space, sorted",
       "v1",
       "",
       "",
       // U+00A0 (no-break space) is white space too.
       std::vector<Setting>{{"-tags",
                             " zeta,,alpha , \t,\xc2\xa0"
                             "beta\xc2\xa0,"}},
       "v1",
       "",
       "",
       {"alpha", "beta", "zeta"},
       "v1"},
      {"tags: every setting adds, duplicates kept, byte order",
       "v1",
       "",
       "",
       std::vector<Setting>{{"-tags", "netgo,b"}, {"-tags", "B,netgo"}, {"-tags", ""}},
       "v1",
       "",
       "",
       {"B", "b", "netgo", "netgo"},
       "v1"},
      {"unknown keys are ignored",
       "v1",
       "",
       "",
       std::vector<Setting>{{"vcs", "git"}, {"CGO_ENABLED", "1"}, {"GOOS", "linux"}, {"tags", "x"}},
       "v1",
       "",
       "",
       {},
       "v1"},
  };
  for (const auto& c : cases) {
    // Puts the case's name on every failure below, since the checks themselves don't say which row
    // they belong to.
    SCOPED_TRACE(c.name);
    const Info info = New("egress-relay", c.version, c.commit, c.date, record(c.settings));
    EXPECT_EQ(info.Name, "egress-relay");
    EXPECT_EQ(info.Version, c.wantVersion);
    // Commit keeps the full text with any dirty mark, while String may cut it, so both are
    // checked.
    EXPECT_EQ(info.Commit, c.wantCommit);
    EXPECT_EQ(info.Date, c.wantDate);
    EXPECT_EQ(info.ToolchainVersion, "GNU 12.2.0");
    EXPECT_EQ(info.Platform, "linux/amd64");
    EXPECT_EQ(info.Tags, c.wantTags);
    EXPECT_EQ(info.String(), c.wantString);
  }
}

// Unlike vcs.revision and vcs.time, where the first entry wins, a later vcs.modified replaces an
// earlier one.
TEST(BuildInfoNew, DirtyWhenTheLastModifiedIsExactlyTrue) {
  struct Case {
    std::vector<std::string> modified;  // the vcs.modified values, in order
    bool dirty;
  };
  const Case cases[] = {
      {{"true"}, true},
      {{"TRUE"}, false},   // spelled exactly: no case folding,
      {{"1"}, false},      // no other truthy value,
      {{" true"}, false},  // no trimming
      {{"false", "true"}, true},
      {{"true", "false"}, false},  // the last one decides, not any one
  };
  for (const Case& c : cases) {
    // A revision is needed in every case: without a commit there is nothing to mark, and the dirty
    // and clean results would look alike.
    std::vector<Setting> settings{{"vcs.revision", commit40}};
    // Appended in table order, as the outcome depends on which value comes last.
    for (const std::string& m : c.modified) settings.emplace_back("vcs.modified", m);
    // The caller's commit stays empty because a given one is never marked.
    const Info info = New("egress-relay", "v1", "", "", record(settings));
    EXPECT_EQ(info.Commit, c.dirty ? commit40 + "-dirty" : commit40) << testing::PrintToString(c.modified);
  }
}

// The text is cut to 12 bytes unless a hyphen stands within those 12, in which case it stays
// whole. So 0123456789a-xyz, with its hyphen as the 12th byte, is kept, while one byte further on
// the hyphen no longer counts and the tail is dropped.
TEST(BuildInfoShortCommit, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc1234", "abc1234"},
      {"0123456789ab", "0123456789ab"},   // exactly 12 bytes: whole
      {"0123456789abc", "0123456789ab"},  // 13 bytes: cut
      {commit40, "0123456789ab"},
      {commit40 + "-dirty", "0123456789ab"},
      {"abc1234-dirty", "abc1234-dirty"},  // "-" within the first 12 bytes
      {"0123456789a-xyz", "0123456789a-xyz"},
      {"0123456789ab-dirty", "0123456789ab"},  // "-" only as the 13th byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortCommit(c.in), c.want) << c.in;
  }
}

// Fills an Info by hand, without New, so String is shown to need nothing but Version and Commit,
// and to leave out the parentheses when the commit is empty.
TEST(BuildInfoString, VersionAloneWithoutCommit) {
  Info info;
  info.Version = "v0.1.0";
  EXPECT_EQ(info.String(), "v0.1.0");
  info.Commit = "abc";
  EXPECT_EQ(info.String(), "v0.1.0 (abc)");
}

// The outcome depends on how this binary was built, so the test must hold for a clean checkout, a
// modified one and a build with no recorded revision.
TEST(BuildInfoNew, ThisBuild) {
  const BuildRecord& build = thisBuild();
  EXPECT_FALSE(build.toolchainVersion.empty());
  EXPECT_TRUE(build.platform.starts_with("linux/")) << build.platform;

  // No record is passed, so New must fall back on the one thisBuild() returns; the toolchain and
  // platform checks below depend on that.
  const Info info = New("egress-relay", korvel::build::version, korvel::build::commit, korvel::build::date);
  EXPECT_EQ(info.Name, "egress-relay");
  EXPECT_EQ(info.ToolchainVersion, build.toolchainVersion);
  EXPECT_EQ(info.Platform, build.platform);
  // An empty date would be filled from vcs.time, so this also requires that a build without a date
  // records no differing vcs.time.
  EXPECT_EQ(info.Date, korvel::build::date);
  // Tests the first character: an empty version has its terminating zero there and must come out
  // as dev.
  const std::string version = *korvel::build::version ? korvel::build::version : "dev";
  EXPECT_EQ(info.Version, version);

  // What the checkout recorded, when it was built from one.
  std::string recorded;
  bool modified = false;
  // Repeats New's rules by hand: the first revision is kept, the last vcs.modified decides.
  // Missing settings become an empty list, so the loop does nothing and recorded stays empty.
  for (const auto& [key, value] : build.settings.value_or(std::vector<Setting>{})) {
    if (key == "vcs.revision" && recorded.empty()) recorded = value;
    if (key == "vcs.modified") modified = value == "true";
  }
  if (recorded.empty()) {
    // Ends the test here and reports it as skipped; the checks above have already run, and those
    // below need a revision.
    GTEST_SKIP() << "built outside a git checkout";
  }
  // A full SHA-1 commit name in hex; a shortened one would not match the commit handed in by a
  // clean build.
  EXPECT_EQ(recorded.size(), 40u);
  const std::string commit = korvel::build::commit;
  if (modified) {
    // A modified checkout hands in no commit, so the recorded one is shown,
    // and marked (the mark itself is cut off by ShortCommit).
    EXPECT_EQ(commit, "");
    EXPECT_EQ(info.Commit, recorded + "-dirty");
  } else {
    // A clean one hands in its HEAD, which is never marked.
    EXPECT_EQ(commit, recorded);
    EXPECT_EQ(info.Commit, commit);
  }
  // One expectation serves both branches: the dirty mark begins after the 40th digit, far beyond
  // the 12 that are shown.
  EXPECT_EQ(info.String(), version + " (" + recorded.substr(0, 12) + ")");
}

}  // namespace
}  // namespace korvel::buildinfo
