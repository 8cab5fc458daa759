#!/usr/bin/env bash
# Builds the Debian package from a finished build folder and checks what an administrator relies
# on: the control fields and computed dependencies, the files, the maintainer scripts, the units
# (systemd-analyze verify), and that the program from the unpacked package runs.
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
[ "$(field Package)" = ulm12db ] || fail "Package"
[ "$(field Version)" = 0.68 ] || fail "Version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
depends="$(field Depends)"
# Computed from the binaries (not written by hand), plus what is loaded or called at run time.
for dep in libqt6core6 libqt6network6 libqt6httpserver6 libqt6serialport6 libsqlite3-0 \
    libsystemd0 libprometheus-cpp-core1.0 libc6 adduser libqt6sql6-sqlite; do
    grep -q "\b$dep\b" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for f in ./usr/bin/ulm12db ./usr/bin/ulm-sim ./usr/share/applications/ulm12db.desktop \
    ./usr/share/icons/hicolor/scalable/apps/ulm12db.svg ./usr/lib/systemd/system/ulm12db.service \
    ./usr/lib/systemd/system/ulm12db-report.service ./usr/lib/systemd/system/ulm12db-report.timer; do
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
! awk '/remove\)/,/;;/' "$work/control/postrm" | grep -q 'rm ' || fail "postrm remove deletes data"

root="$work/root"
dpkg-deb -x "$deb" "$root"
[ "$("$root/usr/bin/ulm12db" --version)" = "Ulm12DB v0.68" ] || fail "--version of the unpacked program"
grep -qx 'ExecStart=/usr/bin/ulm12db --headless --folder /var/lib/ulm12db' \
    "$root/usr/lib/systemd/system/ulm12db.service" || fail "ExecStart"

if command -v systemd-analyze >/dev/null; then
    # The unpacked tree is the root the units are checked in; it lends the host's targets and
    # shell, which every unit refers to.
    cp -n /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/" 2>/dev/null || true
    mkdir -p "$root/bin" && cp /bin/sh "$root/bin/sh"
    systemd-analyze verify --root="$root" /usr/lib/systemd/system/ulm12db.service \
        /usr/lib/systemd/system/ulm12db-report.service /usr/lib/systemd/system/ulm12db-report.timer \
        >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
    [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify warnings"; }
fi
echo "package ok: $(basename "$deb")"
