#!/usr/bin/env bash
# Installs the build into a staging folder and checks the layout a desktop expects; with "deb",
# also makes the Debian package and checks its fields and contents.
set -euo pipefail
build=$1
mode=${2:-install}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

check_layout() { # root prefix etc
    local root=$1 prefix=$2 etc=$3
    for f in bin/telq-recorder bin/telq-host bin/telq-virtual-line; do
        [ -x "$root$prefix/$f" ] || fail "$prefix/$f missing or not executable"
    done
    for f in share/applications/telq-recorder.desktop \
        share/icons/hicolor/scalable/apps/telq-recorder.svg \
        share/man/man1/telq-recorder.1.gz share/man/man1/telq-host.1.gz; do
        [ -s "$root$prefix/$f" ] || fail "$prefix/$f missing"
    done
    [ -s "$root$etc/xdg/autostart/telq-recorder.desktop" ] || fail "$etc/xdg/autostart entry missing"
    for entry in "$root$prefix/share/applications/telq-recorder.desktop" \
        "$root$etc/xdg/autostart/telq-recorder.desktop"; do
        # Hints are advice; errors and warnings fail.
        out=$(desktop-file-validate "$entry" 2>&1) || fail "$entry: $out"
        if grep -E ': (error|warning):' <<<"$out"; then fail "$entry"; fi
        grep -q '^Name\[ja\]=' "$entry" || fail "$entry has no Japanese name"
    done
    # The entry's icon name is the installed icon's; the man pages are well-formed.
    grep -q '^Icon=telq-recorder$' "$root$prefix/share/applications/telq-recorder.desktop" ||
        fail "icon name"
    for page in telq-recorder telq-host; do
        warnings=$(zcat "$root$prefix/share/man/man1/$page.1.gz" |
            LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z 2>&1) || fail "$page.1: $warnings"
        [ -z "$warnings" ] || fail "$page.1: $warnings"
    done
}

case $mode in
install)
    # The default prefix layout, and /usr (the package's) through DESTDIR.
    cmake --install "$build" --prefix "$tmp/local" >/dev/null
    check_layout "$tmp/local" "" /etc
    DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr >/dev/null
    check_layout "$tmp/root" /usr /etc
    "$tmp/root/usr/bin/telq-host" --version | grep -q '^telq-host ' || fail "telq-host --version"
    ;;
deb)
    (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >/dev/null)
    deb=$(ls "$tmp"/out/*.deb)
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libqt6widgets6 libqt6gui6 libqt6core6 libpulse0 libwebrtc-audio-processing1 \
        qt6-qpa-plugins; do
        grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
    done
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
    [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no Description"
    dpkg-deb -e "$deb" "$tmp/control"
    grep -qx /etc/xdg/autostart/telq-recorder.desktop "$tmp/control/conffiles" || fail "conffiles"
    dpkg-deb -x "$deb" "$tmp/root"
    check_layout "$tmp/root" /usr /etc
    ;;
esac
echo ok
