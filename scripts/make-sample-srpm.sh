#!/usr/bin/env bash
# Builds a small sample source RPM to try the upload endpoint with:
#   scripts/make-sample-srpm.sh [OUT_DIR]     (default ./var/sample)
# Prints the path of trel-sample-1.0-1.src.rpm.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${1:-$ROOT/var/sample}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

command -v rpmbuild >/dev/null || { echo "rpmbuild is missing: run scripts/deps.sh" >&2; exit 1; }

WORK="$(mktemp -d /tmp/trel-sample.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/SOURCES" "$WORK/SPECS" "$WORK/src/trel-sample-1.0"

cat >"$WORK/src/trel-sample-1.0/hello.sh" <<'EOF'
#!/bin/sh
echo "hello from trel-sample"
EOF
tar -C "$WORK/src" -czf "$WORK/SOURCES/trel-sample-1.0.tar.gz" trel-sample-1.0

# A changelog entry from today keeps the package young.
CHANGELOG_DATE="$(LC_ALL=C date '+%a %b %d %Y')"
cat >"$WORK/SPECS/trel-sample.spec" <<EOF
Name:           trel-sample
Version:        1.0
Release:        1
Summary:        A sample package for trying out trel-hook
License:        MIT
URL:            https://example.org/trel-sample
Source0:        trel-sample-1.0.tar.gz
BuildArch:      noarch

%description
A tiny package that installs one shell script.

%prep
%setup -q

%build

%install
install -D -m 0755 hello.sh %{buildroot}%{_bindir}/trel-sample-hello

%files
%{_bindir}/trel-sample-hello

%changelog
* $CHANGELOG_DATE Trel Developers <trel@example.org> - 1.0-1
- First sample package
EOF

rpmbuild --quiet --define "_topdir $WORK" --define "_srcrpmdir $OUT" -bs "$WORK/SPECS/trel-sample.spec" >/dev/null
echo "$OUT/trel-sample-1.0-1.src.rpm"
