#!/usr/bin/env bash
# Builds the Debian package from a finished build folder and checks what an administrator relies
# on: the control fields and computed dependencies, the files, the maintainer scripts, the units
# (systemd-analyze verify), that the program from the unpacked package runs, and lintian's verdict
# (no errors; lintian is required: scripts/setup installs it).
# Usage: check_package.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/out/ulm12db_*_*.deb)"
[ "$(basename "$deb")" = "ulm12db_0.68_$(dpkg --print-architecture).deb" ] || fail "package file name $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
maintainer="$(field Maintainer)"
grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+\.[a-z]+>$' <<<"$maintainer" || fail "Maintainer $maintainer"
! grep -Eqi 'localhost|example' <<<"$maintainer" || fail "Maintainer $maintainer is no real address"
[ "$(field Package)" = ulm12db ] || fail "Package"
[ "$(field Version)" = 0.68 ] || fail "Version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
depends="$(field Depends)"
# Computed from the binaries (not written by hand), plus what is loaded or called at run time.
for dep in libqt6core6 libqt6network6 libqt6serialport6 libsqlite3-0 \
    libsystemd0 libprometheus-cpp-core1.0 libc6 adduser libqt6sql6-sqlite; do
    grep -q "\b$dep\b" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for f in ./usr/bin/ulm12db ./usr/bin/ulm-sim ./usr/share/applications/ulm12db.desktop \
    ./usr/share/icons/hicolor/scalable/apps/ulm12db.svg ./usr/lib/systemd/system/ulm12db.service \
    ./usr/lib/systemd/system/ulm12db-report.service ./usr/lib/systemd/system/ulm12db-report.timer \
    ./usr/share/man/man1/ulm12db.1.gz ./usr/share/man/man1/ulm-sim.1.gz ./usr/share/doc/ulm12db/copyright \
    ./usr/share/doc/ulm12db/changelog.gz ./usr/share/doc/ulm12db/examples/ulm12db-alerts.yml; do
    grep -qx -- "$f" "$work/files" || fail "missing $f"
done
! grep -q '^\./usr/local' "$work/files" || fail "files under /usr/local"

dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
    [ -x "$work/control/$s" ] || fail "$s not executable"
    sh -n "$work/control/$s" || fail "$s syntax"
done
grep -q 'adduser --system --group --home /var/lib/ulm12db' "$work/control/postinst" || fail "postinst user"
grep -q 'adduser ulm12db dialout' "$work/control/postinst" || fail "postinst dialout"
grep -q 'install -d -o ulm12db -g ulm12db -m 0750 /var/lib/ulm12db' "$work/control/postinst" || fail "postinst folder"
awk '/purge\)/,/;;/' "$work/control/postrm" | grep -q 'rm -rf /var/lib/ulm12db' || fail "postrm purge"
# Units are handled by the Debian helpers (policy-rc.d honoured, enable links removed on purge);
# systemctl is called for daemon-reload only.
! grep -n 'systemctl' "$work/control/postinst" "$work/control/prerm" "$work/control/postrm" \
    | grep -v 'daemon-reload' | grep -v '^[^:]*:[0-9]*: *#' || fail "maintainer scripts call systemctl"
awk '/purge\)/,/;;/' "$work/control/postrm" | grep -q 'deb-systemd-helper purge' || fail "postrm purge links"
grep -q 'UNITS="ulm12db.service ulm12db-report.timer"' "$work/control/postrm" || fail "postrm units"
grep -q 'deb-systemd-helper update-state' "$work/control/postinst" || fail "postinst state"
grep -q 'deb-systemd-invoke stop' "$work/control/prerm" || fail "prerm stop"
! awk '/remove\)/,/;;/' "$work/control/postrm" | grep -q 'rm ' || fail "postrm remove deletes data"

root="$work/root"
dpkg-deb -x "$deb" "$root"
[ "$("$root/usr/bin/ulm12db" --version)" = "Ulm12DB v0.68" ] || fail "--version of the unpacked program"
grep -qx 'ExecStart=/usr/bin/ulm12db --headless --folder /var/lib/ulm12db' \
    "$root/usr/lib/systemd/system/ulm12db.service" || fail "ExecStart"

if command -v systemd-analyze >/dev/null; then
    # The unpacked tree is the root the units are checked in; it lends the host's targets and
    # shell and the kill of the reload, which the units refer to.
    cp -n /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/" 2>/dev/null || true
    mkdir -p "$root/bin" && cp /bin/sh "$root/bin/sh" && cp /bin/kill "$root/bin/kill"
    systemd-analyze verify --root="$root" /usr/lib/systemd/system/ulm12db.service \
        /usr/lib/systemd/system/ulm12db-report.service /usr/lib/systemd/system/ulm12db-report.timer \
        >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
    [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify warnings"; }
fi
# A hardened build (scripts/package: ULM_HARDENING) is a PIE bound at start with read-only
# relocations, stack protector and fortified calls.
if grep -q '^ULM_HARDENING:BOOL=ON' "$build/CMakeCache.txt"; then
    program="$root/usr/bin/ulm12db"
    # Into files first: grep -q ending a pipe early would fail the pipe under pipefail.
    readelf -h -d -l "$program" >"$work/elf"
    nm -D "$program" >"$work/symbols"
    grep -q 'DYN' "$work/elf" || fail "not PIE"
    grep -q 'BIND_NOW' "$work/elf" || fail "not bound at start (-z now)"
    grep -q 'GNU_RELRO' "$work/elf" || fail "no RELRO"
    grep -q '__stack_chk_fail' "$work/symbols" || fail "no stack protector"
    grep -q '_chk@' "$work/symbols" || fail "no fortified calls"
else
    echo "hardening not checked: $build is built without ULM_HARDENING"
fi

# The manual page names every option the program takes.
zcat "$root/usr/share/man/man1/ulm12db.1.gz" >"$work/man"
man --warnings -l "$work/man" >/dev/null 2>"$work/man.log" || fail "man page"
[ ! -s "$work/man.log" ] || { cat "$work/man.log"; fail "man page warnings"; }
sources="$(dirname "$0")/../.."
for option in $(grep -o -- '"--[a-z-]*"' "$sources/src/app/CommandLine.cpp" | tr -d '"' | sort -u); do
    grep -q -- "$(sed 's/-/\\\\-/g' <<<"$option")" "$work/man" || fail "man page lacks $option"
done

command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup installs it)"
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 \
    || { cat "$work/lintian.log"; fail "lintian errors"; }
cat "$work/lintian.log"
echo "package ok: $(basename "$deb")"
