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

# cpack needs dpkg-shlibdeps (dpkg-dev) and file; the unit checks need
# systemd-analyze (systemd); man-db checks the man page.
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
[ "$(dpkg-deb -f "$deb" Recommends)" = systemd ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"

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
unit_dir=/usr/lib/systemd/system
unit=$unit_dir/$pkg.service
template=$unit_dir/$pkg@.service
netns_template=$unit_dir/$pkg-netns@.service
netns_socket=$unit_dir/$pkg-netns@.socket
netns_command=/usr/bin/$pkg-netns
units=("$unit" "$unit_dir/$pkg.socket" "$template" "$unit_dir/$pkg@.socket" "$netns_template" "$netns_socket")
man=/usr/share/man/man8/$pkg.8.gz
readme=/usr/share/doc/$pkg/README.md
examples=/usr/share/doc/$pkg/examples
listed=$(dpkg -L "$pkg")
for f in "/usr/bin/$pkg" "$netns_command" "${units[@]}" "$man" "$readme" "$examples/$pkg.default" "$examples/sandbox1.env"; do
  grep -qxF "$f" <<<"$listed" || fail "$f not listed by dpkg -L"
  [ -s "$f" ] || fail "$f missing or empty"
done
[ -x "/usr/bin/$pkg" ] || fail "/usr/bin/$pkg not executable"
[ -x "$netns_command" ] || fail "$netns_command not executable"
bash -n "$netns_command" || fail "$netns_command is not valid bash"
# The installed command runs, and says clearly, with nothing started, that
# the namespace does not exist.
rc=0
out=$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$netns_command" "korvel-package-test-absent-$$" 2>&1) || rc=$?
[ "$rc" -eq 1 ] || fail "$netns_command with a missing namespace exited $rc: $out"
grep -qF "does not exist" <<<"$out" || fail "$netns_command with a missing namespace said: $out"
for u in "$unit" "$template" "$netns_template"; do
  grep -qxF "ExecStart=/usr/bin/$pkg" "$u" || fail "$u does not start /usr/bin/$pkg"
  # The relay says when it accepts; Type=exec would call it started before.
  grep -qxF "Type=notify" "$u" || fail "$u is not Type=notify"
done
for u in "${units[@]}"; do
  if grep -qx 'LoadCredential=.*' "$u"; then fail "$u uses LoadCredential="; fi
done
# The per-sandbox service must keep every hardening setting of the plain one.
hardening() { sed -n '/^DynamicUser=/,/^\[Install\]/p' "$1" | grep -v '^#'; }
for t in "$template" "$netns_template"; do
  diff <(hardening "$unit") <(hardening "$t") || fail "$t hardening differs from $unit"
  grep -qxF "EnvironmentFile=/etc/korvel-egress-relay/%i.env" "$t" ||
    fail "$t does not read /etc/korvel-egress-relay/%i.env"
done
# The socket is bound in the sandbox's namespace; the service must stay in
# the host's, where the gateway is.
grep -qxF "NetworkNamespacePath=/run/netns/%i" "$netns_socket" || fail "$netns_socket is not bound in /run/netns/%i"
grep -qxF "ListenStream=127.0.0.1:3128" "$netns_socket" || fail "$netns_socket does not listen on 127.0.0.1:3128"
if grep -q '^\(NetworkNamespacePath\|PrivateNetwork\|JoinsNamespaceOf\)=' "$netns_template"; then
  fail "$netns_template leaves the host's network namespace"
fi
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "man page warnings: $warnings"
  MANWIDTH=80 man -l "$man" 2>/dev/null | grep -q 'EXIT STATUS' || fail "man page does not render"
fi

echo "== maintainer script"
getent group korvel-token >/dev/null || fail "group korvel-token missing"
perms=$(stat -c '%a %U:%G' /etc/korvel-egress-relay 2>/dev/null || true)
[ "$perms" = "750 root:korvel-token" ] || fail "/etc/korvel-egress-relay is '$perms'"

echo "== systemd-analyze verify and security"
if command -v systemd-analyze >/dev/null; then
  # Needs no running systemd. The instance's address comes from a drop-in,
  # as an administrator writes it, here in a unit directory searched before
  # the system's (the trailing colon keeps those). Messages about other
  # units, or about the container, are shown but do not fail the test; any
  # message about these units does, warnings included (an unknown key is
  # only a warning).
  mkdir -p "$work/units/$pkg@sandbox1.socket.d"
  printf '[Socket]\nListenStream=127.0.0.1:3201\n' >"$work/units/$pkg@sandbox1.socket.d/listen.conf"
  for u in "$pkg.service" "$pkg.socket" "$pkg@sandbox1.service" "$pkg@sandbox1.socket" \
    "$pkg-netns@sandbox1.service" "$pkg-netns@sandbox1.socket"; do
    rc=0
    out=$(SYSTEMD_UNIT_PATH="$work/units:" systemd-analyze verify "$unit_dir/$u" 2>&1) || rc=$?
    [ -z "$out" ] || echo "$out"
    [ "$rc" -eq 0 ] || fail "systemd-analyze verify $u exited $rc"
    if grep -qF "$pkg" <<<"$out"; then fail "systemd-analyze verify complained about $u"; fi
  done
  # The exposure level, 0 (best) to 10, must stay at 2.0 or below; the
  # threshold is given in tenths.
  for u in "$pkg.service" "$pkg@sandbox1.service" "$pkg-netns@sandbox1.service"; do
    rc=0
    out=$(systemd-analyze security --offline=yes --threshold=20 "$unit_dir/$u" 2>&1) || rc=$?
    grep 'Overall exposure level' <<<"$out" || echo "$out"
    [ "$rc" -eq 0 ] || fail "systemd-analyze security $u: exposure above 2.0 (exit $rc)"
  done
else
  echo "systemd-analyze not available; units not verified"
fi

echo "== purge"
dpkg_locked dpkg --purge "$pkg" || fail "dpkg --purge"
for f in "/usr/bin/$pkg" "$netns_command" "${units[@]}" "$man" "$readme"; do
  [ ! -e "$f" ] || fail "$f left behind after purge"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package test passed"
