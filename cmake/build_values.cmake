# Run at build time (cmake -P): writes the build-time values and the build
# settings table into OUT.

set(commit "")
set(vcs_time "")
set(vcs_modified "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
    set(commit "")
  endif()
  if(commit)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} show -s --format=%ct HEAD
      OUTPUT_VARIABLE ct OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(ct MATCHES "^[0-9]+$")
      set(saved "$ENV{SOURCE_DATE_EPOCH}")
      set(ENV{SOURCE_DATE_EPOCH} "${ct}")
      string(TIMESTAMP vcs_time "%Y-%m-%dT%H:%M:%SZ" UTC)
      set(ENV{SOURCE_DATE_EPOCH} "${saved}")
    endif()
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE porcelain ERROR_QUIET)
    if(porcelain STREQUAL "")
      set(vcs_modified "false")
    else()
      set(vcs_modified "true")
    endif()
  endif()
endif()

# The build date honours SOURCE_DATE_EPOCH (reproducible builds); otherwise
# string(TIMESTAMP) gives the current UTC time.
string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)

if(PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(platform "linux/amd64")
elseif(PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(platform "linux/arm64")
else()
  set(platform "linux/${PROCESSOR}")
endif()

function(cxx_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# The commit start-up hands in: one stamped from outside (COMMIT) always,
# else the checkout's HEAD when the work tree is clean. A modified tree hands
# in none, so the commit comes from the recorded settings and carries the
# "-dirty" mark; a commit handed in by the caller is never marked.
if(COMMIT)
  set(stamped_commit "${COMMIT}")
elseif(vcs_modified STREQUAL "false")
  set(stamped_commit "${commit}")
else()
  set(stamped_commit "")
endif()

cxx_string(q_version "${VERSION}")
cxx_string(q_commit "${stamped_commit}")
cxx_string(q_date "${build_date}")
cxx_string(q_compiler "${COMPILER}")
cxx_string(q_platform "${platform}")
cxx_string(q_revision "${commit}")
cxx_string(q_time "${vcs_time}")
cxx_string(q_modified "${vcs_modified}")
cxx_string(q_tags "${TAGS}")

set(settings "")
if(commit)
  string(APPEND settings "      {\"vcs.revision\", ${q_revision}},\n")
  string(APPEND settings "      {\"vcs.time\", ${q_time}},\n")
  string(APPEND settings "      {\"vcs.modified\", ${q_modified}},\n")
endif()
string(APPEND settings "      {\"-tags\", ${q_tags}},\n")

set(content "// Generated at build time. Do not edit.
#include \"buildinfo/build_values.hpp\"
#include \"buildinfo/buildinfo.hpp\"

namespace korvel::build {
const char* const version = ${q_version};
const char* const commit = ${q_commit};
const char* const date = ${q_date};
}  // namespace korvel::build

namespace korvel::buildinfo {
const BuildRecord& thisBuild() {
  static const BuildRecord record{
      std::vector<Setting>{
${settings}      },
      ${q_compiler},
      ${q_platform},
  };
  return record;
}
}  // namespace korvel::buildinfo
")

# Written on every build, so that the date is when this executable was
# linked, not when the tree first reached its current state. Only this small
# file recompiles and the two programs that hold it relink.
file(WRITE "${OUT}" "${content}")
