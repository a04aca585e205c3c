#!/usr/bin/env bash
# Builds the Debian package from an existing build tree and checks what it installs, what it
# declares, its maintainer scripts and its systemd unit; then checks `cmake --install` into
# another prefix. Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- Build the package into a scratch directory --------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
shopt -s nullglob
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "FAIL: expected one .deb, found ${#debs[@]}" >&2; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

# --- Control fields ---------------------------------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
revision=$(sed -n 's/^SVMAC_PACKAGE_REVISION:STRING=//p' "$build/CMakeCache.txt")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = svm-audit-collector ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version-$revision" ] ||
  fail "Version is '$(field Version)', project is $version, revision $revision"
maintainer=$(sed -n 's/^SVMAC_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
[ "$(field Maintainer)" = "$maintainer" ] ||
  fail "Maintainer is '$(field Maintainer)', not the setting '$maintainer'"
name_address='^[^@<>]+ <[^@<>]+@[^@<>]+>$'
[[ "$(field Maintainer)" =~ $name_address ]] || fail "Maintainer is no name <address>"
[[ "$(field Maintainer)" != *localhost* ]] || fail "Maintainer's address is on localhost"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture is '$(field Architecture)'"
echo "Depends: $(field Depends)"

# Package names in Depends, alternatives included, without versions or architectures.
depends=" $(field Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/:.*//; s/[[:space:]]//g' | tr '\n' ' ') "
declared() { [[ "$depends" == *" $1 "* ]]; }
for p in util-linux mount; do
  declared "$p" || fail "Depends lacks $p (findmnt and mount)"
  # An essential package is named with a version.
  field Depends | tr ',' '\n' | grep -qE "^ *$p \(>= [0-9.]+\)$" || fail "Depends names $p without a version"
done

# --- Files ----------------------------------------------------------------------------------
dpkg-deb -c "$deb" >"$tmp/contents"
expected=(./usr/bin/svm-audit-collector
          ./etc/logrotate.d/svm-audit-collector
          ./etc/svm-audit-collector/config.json
          ./usr/lib/systemd/system/svm-audit-collector.service
          ./usr/share/svm-audit-collector/config.json.example
          ./usr/share/svm-audit-collector/alert-rules.yml
          ./usr/share/doc/svm-audit-collector/copyright
          ./usr/share/doc/svm-audit-collector/changelog.Debian.gz
          ./usr/share/man/man8/svm-audit-collector.8.gz
          ./usr/share/lintian/overrides/svm-audit-collector)
for sql in schema partitioned questions grants; do
  expected+=("./usr/share/svm-audit-collector/$sql.sql")
done
want=$(printf '%s\n' "${expected[@]}" | sort)
got=$(awk '$1 ~ /^-/ {print $6}' "$tmp/contents" | sort)
[ "$got" = "$want" ] || fail "files differ from the expected set:
$(diff <(echo "$want") <(echo "$got") || true)"
awk '$2 != "root/root" {print "FAIL: not owned by root: " $0; bad=1} END {exit bad}' \
  "$tmp/contents" >&2 || failures=$((failures + 1))
grep -q '^-rwxr-xr-x .* \./usr/bin/svm-audit-collector$' "$tmp/contents" ||
  fail "binary is not mode 0755"
# The configuration holds the database password.
grep -q '^-rw------- .* \./etc/svm-audit-collector/config\.json$' "$tmp/contents" ||
  fail "/etc/svm-audit-collector/config.json is not mode 0600"

dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -e "$deb" "$tmp/control"
bin="$tmp/root/usr/bin/svm-audit-collector"

# Every shared library the binary needs comes from a package that Depends names.
ldd "$bin" >"$tmp/ldd" || fail "ldd $bin"
for soname in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  path=$(awk -v s="$soname" '$1 == s && $2 == "=>" {print $3; exit}' "$tmp/ldd")
  [ -n "$path" ] && [ "$path" != "not" ] || { fail "cannot resolve $soname"; continue; }
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null ||
          dpkg -S "${path#/usr}" 2>/dev/null || true)
  pkg=${owner%%:*}
  [ -n "$pkg" ] || { fail "no package owns $path ($soname)"; continue; }
  # A shlibs file may name a virtual package (libspdlog1.10 provides libspdlog1.10-fmt9).
  ok=0
  for name in "$pkg" $(dpkg-query -W -f='${Provides}' "$pkg" | tr ',' '\n' | sed 's/(.*)//'); do
    declared "$name" && ok=1
  done
  [ "$ok" = 1 ] || fail "binary needs $soname from $pkg, which Depends does not name"
done

# --- Documentation ---------------------------------------------------------------------------
doc="$tmp/root/usr/share/doc/svm-audit-collector"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$doc/copyright" || fail "copyright is not in the machine-readable format"
zcat "$doc/changelog.Debian.gz" >"$tmp/changelog" || fail "changelog.Debian.gz is no gzip file"
[ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version 2>&1)" = "$(field Version)" ] ||
  fail "the changelog's newest entry is not version $(field Version)"
man_page="$tmp/root/usr/share/man/man8/svm-audit-collector.8.gz"
if ! out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_page" 2>&1 >"$tmp/man.txt") ||
   [ -n "$out" ]; then
  fail "the manual page does not format cleanly:
$out"
fi
for option in --config --check import --help --version; do
  grep -q -- "$option" "$tmp/man.txt" || fail "the manual page does not describe $option"
done

# lintian: no error and no warning (packaging/lintian-overrides holds the tags meant so, each
# with its reason, and lintian shows them as overridden).
if command -v lintian >/dev/null; then
  lintian --allow-root --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1 || true
  cat "$tmp/lintian"
  if grep -E '^[EW]: ' "$tmp/lintian" >"$tmp/lintian-faults"; then
    fail "lintian reports errors or warnings:
$(cat "$tmp/lintian-faults")"
  fi
else
  fail "lintian not found (scripts/setup installs it)"
fi

# --- Maintainer scripts -----------------------------------------------------------------------
for script in postinst prerm postrm; do
  f="$tmp/control/$script"
  [ -x "$f" ] || { fail "$script missing or not executable"; continue; }
  sh -n "$f" || fail "$script: shell syntax"
done
# The package must not start or enable the service: it has no configuration yet.
# (The here-document is the message to the administrator, not commands.)
if awk '/<<MSG/ {skip=1} !skip {print FNR": "$0} /^MSG$/ {skip=0}' "$tmp/control/postinst" |
   grep -E 'systemctl.*(enable|[^-]start|restart)|invoke-rc.d' | grep -v 'try-restart' >&2; then
  fail "postinst enables or starts the service"
fi
grep -q '/var/lib/svm-audit-collector' "$tmp/control/postinst" ||
  fail "postinst does not create /var/lib/svm-audit-collector"

# The scripts run in a root of their own (DPKG_ROOT, as dpkg sets it), holding the package's
# files: a fresh install, an upgrade from the release that kept config.json in
# /var/lib/svm-audit-collector, a second run, one with both files edited, then a purge.
if [ "$(id -u)" -eq 0 ]; then
  fake="$tmp/fake"
  etc_config="$fake/etc/svm-audit-collector/config.json"
  legacy="$fake/var/lib/svm-audit-collector/config.json"
  configure() { DPKG_ROOT=$fake sh "$tmp/control/postinst" configure "$@" 2>&1; }
  dpkg-deb -x "$deb" "$fake"
  out=$(configure) || fail "postinst configure (install) failed: $out"
  [ -d "$fake/var/lib/svm-audit-collector" ] || fail "postinst did not make the working directory"
  [ ! -e "$legacy" ] || fail "a fresh install made $legacy"
  grep -q 'installed but not configured' <<<"$out" || fail "no word that the config is unedited: $out"

  printf '{"svms": [], "database": {"password": "old"}}\n' >"$legacy"
  chmod 0640 "$legacy"
  printf 'copied by 0.1\n' >"$fake/var/lib/svm-audit-collector/config.json.example"
  out=$(configure 0.1.0) || fail "postinst configure (upgrade) failed: $out"
  grep -q '"password": "old"' "$etc_config" || fail "the old configuration did not move to /etc"
  [ "$(stat -c %a "$etc_config")" = 600 ] || fail "the moved configuration is not mode 0600"
  [ "$(readlink "$legacy")" = /etc/svm-audit-collector/config.json ] ||
    fail "no link to /etc/svm-audit-collector/config.json at the old path"
  [ ! -e "$fake/var/lib/svm-audit-collector/config.json.example" ] ||
    fail "the old release's copy of the example is left"
  ! grep -q 'installed but not configured' <<<"$out" || fail "an edited config is called unedited"
  before=$(md5sum "$etc_config")
  out=$(configure 0.1.0-1) || fail "postinst configure (again) failed: $out"
  [ "$(md5sum "$etc_config")" = "$before" ] && [ -L "$legacy" ] || fail "a second run changed things"

  rm "$legacy"
  printf '{"svms": [], "database": {"password": "older"}}\n' >"$legacy"
  out=$(configure 0.1.0) || fail "postinst configure (both edited) failed: $out"
  grep -q '"password": "old"' "$etc_config" && grep -q '"password": "older"' "$legacy" ||
    fail "with both files edited, one was changed"
  grep -q 'both .* hold settings' <<<"$out" || fail "no word that both files hold settings: $out"

  DPKG_ROOT=$fake sh "$tmp/control/postrm" purge || fail "postrm purge failed"
  [ ! -e "$fake/var/lib/svm-audit-collector" ] || fail "purge left the working directory"
  [ -f "$etc_config" ] || fail "postrm removed the conffile (dpkg's to purge)"
else
  echo "SKIP: not root; the maintainer scripts were not run"
fi

# --- The logrotate rule -------------------------------------------------------------------------
rule="$tmp/root/etc/logrotate.d/svm-audit-collector"
for conffile in /etc/logrotate.d/svm-audit-collector /etc/svm-audit-collector/config.json; do
  grep -qx "$conffile" "$tmp/control/conffiles" 2>/dev/null ||
    fail "conffiles does not list $conffile"
done
grep -q '^-rw-r--r-- .* \./etc/logrotate\.d/svm-audit-collector$' "$tmp/contents" ||
  fail "logrotate rule is not mode 0644"
grep -q '^/var/lib/svm-audit-collector/varn_logging\.log {$' "$rule" ||
  fail "logrotate rule does not name /var/lib/svm-audit-collector/varn_logging.log"
# The service never reopens its log: only copytruncate keeps its lines coming to the file.
grep -qE '^[[:space:]]+copytruncate$' "$rule" || fail "logrotate rule lacks copytruncate"
if command -v logrotate >/dev/null; then
  # Debug mode reads the rule and rotates nothing; any complaint is a fault.
  if ! out=$(logrotate -d -s "$tmp/logrotate.state" "$rule" 2>&1) ||
     grep -iE '^(error|warning)' <<<"$out" | grep -qv 'debug mode does nothing'; then
    fail "logrotate does not accept the rule:
$out"
  fi
else
  fail "logrotate not found (scripts/setup installs it)"
fi

# --- The unit -------------------------------------------------------------------------------
unit="$tmp/root/usr/lib/systemd/system/svm-audit-collector.service"
for line in 'ExecStart=/usr/bin/svm-audit-collector --config /etc/svm-audit-collector/config.json' \
            'ExecStartPre=-/usr/bin/svm-audit-collector --config /etc/svm-audit-collector/config.json --check' \
            'Type=notify' 'NotifyAccess=main' 'WatchdogSec=[1-9][0-9]*min' \
            'WorkingDirectory=/var/lib/svm-audit-collector' \
            'ConditionPathExists=/etc/svm-audit-collector/config.json' \
            'KillMode=mixed' 'Restart=always'; do
  grep -qx "$line" "$unit" || fail "unit lacks '$line'"
done
# SIGTERM, systemd's default, is the orderly stop.
! grep -q '^KillSignal=' "$unit" || fail "the unit changes the stop signal"

if command -v systemd-analyze >/dev/null; then
  # verify wants ExecStart to exist: point it at the unpacked binary. Any message is a fault.
  mkdir "$tmp/verify"
  sed "s|^\(ExecStart\(Pre\)\?=-\?\)/usr/bin/|\1$tmp/root/usr/bin/|" "$unit" \
    >"$tmp/verify/svm-audit-collector.service"
  if ! out=$(systemd-analyze verify "$tmp/verify/svm-audit-collector.service" 2>&1) ||
     [ -n "$out" ]; then
    fail "systemd-analyze verify:
$out"
  fi
else
  echo "SKIP: systemd-analyze not found; the unit was not verified"
fi

# --- The alert rules ---------------------------------------------------------------------------
rules="$src/packaging/alert-rules.yml"
if command -v promtool >/dev/null; then
  out=$(promtool check rules "$rules" 2>&1) || fail "promtool check rules:
$out"
else
  echo "SKIP: promtool not found; the alert rules were not checked"
fi

# --- cmake --install into another prefix ------------------------------------------------------
# DESTDIR keeps it out of the real /opt.
DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/sac >"$tmp/install.log" 2>&1 \
  || { cat "$tmp/install.log" >&2; fail "cmake --install with DESTDIR"; }
for f in opt/sac/bin/svm-audit-collector opt/sac/lib/systemd/system/svm-audit-collector.service \
         opt/sac/share/svm-audit-collector/config.json.example etc/logrotate.d/svm-audit-collector \
         etc/svm-audit-collector/config.json opt/sac/share/man/man8/svm-audit-collector.8.gz; do
  [ -f "$tmp/stage/$f" ] || fail "cmake --install did not install /$f"
done
for line in 'ExecStart=/opt/sac/bin/svm-audit-collector --config /etc/svm-audit-collector/config.json' \
            'ExecStartPre=-/opt/sac/bin/svm-audit-collector --config /etc/svm-audit-collector/config.json --check'; do
  grep -qx "$line" "$tmp/stage/opt/sac/lib/systemd/system/svm-audit-collector.service" ||
    fail "installed unit lacks '$line'"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
