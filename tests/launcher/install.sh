#!/bin/sh
# make install's rules (cmake --install, which it runs) staged under
# DESTDIR with another PREFIX: every installed file lands below both, and
# the desktop entry starts the launcher installed beside kiv.
# Usage: install.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
stage=$(mktemp -d "${TMPDIR:-/tmp}/kiv-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /opt/kiv-test >/dev/null
root="$stage/opt/kiv-test"
fail=0
need() { [ -e "$root/$1" ] || { echo "install: $1 missing"; fail=1; }; }
need bin/kiv
[ -x "$root/bin/kiv" ] || { echo "install: bin/kiv not executable"; fail=1; }
if [ -e "$build/kiv-gui" ]; then
  need bin/kiv-gui
  need share/applications/kiv.desktop
  need share/icons/hicolor/scalable/apps/kiv.svg
  for s in 16 24 32 48; do need "share/icons/hicolor/${s}x${s}/apps/kiv.png"; done
  grep -qx 'Exec=kiv-gui' "$root/share/applications/kiv.desktop" || { echo "install: desktop entry does not start kiv-gui"; fail=1; }
  grep -qx 'Icon=kiv' "$root/share/applications/kiv.desktop" || { echo "install: desktop entry names no icon"; fail=1; }
fi
# Nothing outside the staging folder's PREFIX.
extra=$(find "$stage" -mindepth 1 -maxdepth 1 ! -name opt)
[ -z "$extra" ] || { echo "install: outside PREFIX: $extra"; fail=1; }
"$root/bin/kiv" --version >/dev/null 2>&1 || "$root/bin/kiv" -h >/dev/null 2>&1 || { echo "install: installed kiv does not run"; fail=1; }
# make install hands PREFIX and DESTDIR to that same command.
cmd=$(make -s -n -C "$src" install BUILD="$build" PREFIX=/usr DESTDIR=/tmp/pkg 2>/dev/null | grep 'cmake --install' || true)
case $cmd in
  *'DESTDIR="/tmp/pkg" cmake --install '"$build"' --prefix "/usr"'*) ;;
  *) echo "install: make install runs: $cmd"; fail=1 ;;
esac
exit $fail
