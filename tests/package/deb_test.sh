#!/usr/bin/env bash
# Builds the Debian package from the build tree, unpacks it into a throwaway
# root and checks what it installs, its configuration files, its
# dependencies, and that systemd accepts its unit.
#   deb_test.sh BUILD_DIR
set -euo pipefail
BUILD="$1"
WORK="$(mktemp -d /tmp/trel-deb.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$BUILD" && cpack -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; fail "cpack"; }
deb="$(ls "$WORK"/out/trel-hook_*.deb)"
dpkg-deb -x "$deb" "$WORK/root"
dpkg-deb -e "$deb" "$WORK/control"

for f in usr/bin/trel-hook lib/systemd/system/trel-hook.service etc/quen-vardo/trel-hook/config.ini \
         etc/quen-vardo/trel-hook/config.yaml usr/share/doc/trel-hook/README.md; do
  [[ -e "$WORK/root/$f" ]] || fail "missing /$f"
done
[[ -x "$WORK/root/usr/bin/trel-hook" ]] || fail "the binary is not executable"
# The settings hold credentials: readable by their owner only.
[[ "$(stat -c %a "$WORK/root/etc/quen-vardo/trel-hook/config.ini")" == 600 ]] || fail "config.ini is not 0600"
grep -qx /etc/quen-vardo/trel-hook/config.ini "$WORK/control/conffiles" || fail "config.ini is not a conffile"
grep -qx /etc/quen-vardo/trel-hook/config.yaml "$WORK/control/conffiles" || fail "config.yaml is not a conffile"

depends="$(dpkg-deb -f "$deb" Depends)"
for d in libpqxx libcurl rpm2cpio rpmlint bubblewrap clamav git; do
  [[ "$depends" == *"$d"* ]] || fail "Depends lacks $d: $depends"
done

# systemd checks the unit; its command is checked at the path the unpacked
# tree has it (the unit names /usr/bin/trel-hook).
unit="$WORK/root/lib/systemd/system/trel-hook.service"
grep -qx "ExecStart=/usr/bin/trel-hook" "$unit" || fail "ExecStart"
for key in NoNewPrivileges=yes PrivateTmp=yes ProtectHome=read-only Restart=on-failure; do
  grep -qx "$key" "$unit" || fail "unit lacks $key"
done
sed "s#^ExecStart=/usr/bin/trel-hook#ExecStart=$WORK/root/usr/bin/trel-hook#" "$unit" >"$WORK/trel-hook.service"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$WORK/trel-hook.service" || fail "systemd-analyze verify"
fi
echo "ok: $(basename "$deb")"
