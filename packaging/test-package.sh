#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, installs it on
# this machine with dpkg, checks what it installed, and purges it again on
# every way out. Usage: test-package.sh BUILD_DIR
#
# Exit 77 (skipped) when not root or without dpkg: installing is the point.
set -euo pipefail

build_dir=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
pkg=korvel-egress-relay

if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
  echo "SKIP: installing the package needs root and dpkg"
  exit 77
fi

# cpack needs dpkg-shlibdeps (dpkg-dev) and file; the unit check needs
# systemd-analyze; man-db checks the man page.
"$source_dir/scripts/install-deps.sh" dpkg-dev file systemd man-db

# The package is installed machine-wide: another run of this test, from
# another build tree, must wait for this one.
mkdir -p /run/lock
exec 9>/run/lock/korvel-egress-relay-package-test.lock
flock -w 900 9

work=$(mktemp -d)
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# dpkg refuses at once when another dpkg or apt holds its lock; wait a
# bounded time for it instead.
dpkg_locked() {
  local out
  for _ in $(seq 1 90); do
    if out=$("$@" 2>&1); then
      return 0
    fi
    if grep -qi 'lock' <<<"$out"; then
      sleep 2
      continue
    fi
    echo "$out"
    return 1
  done
  echo "$out"
  return 1
}

cleanup() {
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed'; then
    dpkg_locked dpkg --purge "$pkg" >/dev/null || echo "could not purge $pkg"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== cpack"
if ! cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb=$(find "$work" -maxdepth 1 -name "${pkg}_*.deb" -print -quit)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no .deb produced"; exit 1; }
echo "built $(basename "$deb")"

echo "== control fields"
[ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "0.1.0" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
dep_names=$(sed -e 's/ *([^)]*)//g' -e 's/ *[,|] */\n/g' <<<"$depends")
for dep in libssl3 libstdc++6 libc6; do
  grep -qxF "$dep" <<<"$dep_names" || fail "Depends lacks $dep"
done
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no Description"

echo "== dpkg -i"
dpkg_locked dpkg -i "$deb" || { echo "FAIL: dpkg -i"; exit 1; }

echo "== --version from PATH"
# The system PATH without /usr/local, so that a copy installed there by hand
# cannot stand in for the packaged one.
found=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$pkg" || true)
[ "$found" = "/usr/bin/$pkg" ] || fail "$pkg on PATH is '$found'"
version=$(cd / && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$pkg" --version) || fail "--version exited $?"
[ "$version" = "v0.1.0" ] || fail "--version printed '$version'"

echo "== installed files"
unit=/usr/lib/systemd/system/$pkg.service
man=/usr/share/man/man8/$pkg.8.gz
readme=/usr/share/doc/$pkg/README.md
listed=$(dpkg -L "$pkg")
for f in "/usr/bin/$pkg" "$unit" "$man" "$readme" "/usr/share/doc/$pkg/examples/$pkg.default"; do
  grep -qxF "$f" <<<"$listed" || fail "$f not listed by dpkg -L"
  [ -s "$f" ] || fail "$f missing or empty"
done
[ -x "/usr/bin/$pkg" ] || fail "/usr/bin/$pkg not executable"
grep -qxF "ExecStart=/usr/bin/$pkg" "$unit" || fail "unit does not start /usr/bin/$pkg"
grep -qx 'LoadCredential=.*' "$unit" && fail "unit uses LoadCredential="
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "man page warnings: $warnings"
  MANWIDTH=80 man -l "$man" 2>/dev/null | grep -q 'EXIT STATUS' || fail "man page does not render"
fi

echo "== maintainer script"
getent group korvel-token >/dev/null || fail "group korvel-token missing"
perms=$(stat -c '%a %U:%G' /etc/korvel-egress-relay 2>/dev/null || true)
[ "$perms" = "750 root:korvel-token" ] || fail "/etc/korvel-egress-relay is '$perms'"

echo "== systemd-analyze verify"
if command -v systemd-analyze >/dev/null; then
  # Needs no running systemd. Messages about other units, or about the
  # container, are shown but do not fail the test; any message about this
  # unit does, warnings included (an unknown key is only a warning).
  rc=0
  out=$(systemd-analyze verify "$unit" 2>&1) || rc=$?
  [ -z "$out" ] || echo "$out"
  [ "$rc" -eq 0 ] || fail "systemd-analyze verify exited $rc"
  if grep -q "$pkg.service" <<<"$out"; then fail "systemd-analyze verify complained about the unit"; fi
else
  echo "systemd-analyze not available; unit not verified"
fi

echo "== purge"
dpkg_locked dpkg --purge "$pkg" || fail "dpkg --purge"
for f in "/usr/bin/$pkg" "$unit" "$man" "$readme"; do
  [ ! -e "$f" ] || fail "$f left behind after purge"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package test passed"
