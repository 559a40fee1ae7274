#!/usr/bin/env bash
# Installs the build into a staging folder and checks the layout a desktop expects.
#   check-install.sh BUILD install   cmake --install into staging folders
#   check-install.sh BUILD deb       also makes the Debian package: fields, contents, lintian,
#                                    the AppStream metadata
#   check-install.sh BUILD system    (root, on a machine that may be changed) that, then installs
#                                    the package with apt, runs the installed recorder as an
#                                    ordinary user and as root on a virtual line of their own, and
#                                    purges it again
set -euo pipefail
build=$(cd "$1" && pwd)
mode=${2:-install}
tmp=$(mktemp -d)
cleanup_steps=()
cleanup() {
    local i
    for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do eval "${cleanup_steps[i]}" || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
appstream_id=$(sed -n 's/^TELQ_APPSTREAM_ID:STRING=//p' "$build/CMakeCache.txt")

check_layout() { # root prefix etc
    local root=$1 prefix=$2 etc=$3
    for f in bin/telq-recorder bin/telq-host bin/telq-archive bin/telq-virtual-line; do
        [ -x "$root$prefix/$f" ] || fail "$prefix/$f missing or not executable"
    done
    for f in share/applications/telq-recorder.desktop \
        share/icons/hicolor/scalable/apps/telq-recorder.svg \
        share/man/man1/telq-recorder.1.gz share/man/man1/telq-host.1.gz \
        share/man/man1/telq-archive.1.gz \
        share/man/man1/telq-virtual-line.1.gz share/doc/telq-recorder/copyright \
        share/doc/telq-recorder/changelog.gz; do
        [ -s "$root$prefix/$f" ] || fail "$prefix/$f missing"
    done
    # The AppStream metadata: valid, in both languages, pointing at the menu entry, with the
    # screenshots of docs/ and this release. --no-net: the screenshots' addresses are not fetched.
    local metainfo=$root$prefix/share/metainfo/$appstream_id.metainfo.xml
    [ -s "$metainfo" ] || fail "$metainfo missing"
    out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "$metainfo: $out"
    for want in '<name xml:lang="ja">' '<p xml:lang="ja">' '<content_rating type="oars-1.1"' \
        '<launchable type="desktop-id">telq-recorder.desktop</launchable>' \
        "<release version=\"$version\""; do
        grep -qF "$want" "$metainfo" || fail "$metainfo lacks $want"
    done
    for shot in "$(dirname "$0")"/../../docs/*.png; do
        grep -q "<image>.*/$(basename "$shot")</image>" "$metainfo" || fail "screenshot $shot"
    done
    zcat "$root$prefix/share/doc/telq-recorder/changelog.gz" | head -1 |
        grep -q "^telq-recorder ($version)" || fail "changelog does not start with $version"
    [ -s "$root$etc/xdg/autostart/telq-recorder.desktop" ] || fail "$etc/xdg/autostart entry missing"
    # The web archive's service and its settings, beside /usr's root for the package.
    [ -s "$root$etc/telq-archive.conf" ] || fail "$etc/telq-archive.conf missing"
    [ -s "$root${prefix%/usr}/lib/systemd/system/telq-archive.service" ] ||
        fail "${prefix%/usr}/lib/systemd/system/telq-archive.service missing"
    # The unit keeps the service from homes, gives it no capability for its default port, and
    # bounds its memory.
    local unit=$root${prefix%/usr}/lib/systemd/system/telq-archive.service
    grep -qx 'ProtectHome=yes' "$unit" || fail "$unit: ProtectHome is not yes"
    grep -qx 'CapabilityBoundingSet=' "$unit" || fail "$unit: capabilities are not dropped"
    ! grep -q '^[^#]*CAP_NET_BIND_SERVICE' "$unit" || fail "$unit: CAP_NET_BIND_SERVICE for port 8443"
    grep -q '^MemoryMax=[0-9]' "$unit" || fail "$unit: no MemoryMax"
    grep -qx 'Port=8443' "$root$etc/telq-archive.conf" || fail "the service's port is not 8443"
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
    for page in telq-recorder telq-host telq-archive telq-virtual-line; do
        warnings=$(zcat "$root$prefix/share/man/man1/$page.1.gz" |
            LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z 2>&1) || fail "$page.1: $warnings"
        [ -z "$warnings" ] || fail "$page.1: $warnings"
    done
}

# Makes the package into $tmp/out and checks it; sets deb.
check_deb() {
    (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >/dev/null)
    deb=$(ls "$tmp"/out/*.deb)
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libqt6widgets6 libqt6gui6 libqt6core6 libpulse0 libwebrtc-audio-processing1 libsodium23 \
        libcurl4 qt6-qpa-plugins qt6-translations-l10n; do
        grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
    done
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
    [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no Description"
    dpkg-deb -e "$deb" "$tmp/control"
    grep -qx /etc/xdg/autostart/telq-recorder.desktop "$tmp/control/conffiles" || fail "conffiles"
    grep -qx /etc/telq-archive.conf "$tmp/control/conffiles" || fail "conffiles: telq-archive.conf"
    dpkg-deb -x "$deb" "$tmp/root"
    check_layout "$tmp/root" /usr /etc
    # Debian's own checks: no error, no warning (informational tags are advice).
    tags=$(lintian --fail-on none "$deb" 2>&1) || fail "lintian did not run: $tags"
    if grep -E '^[EW]: ' <<<"$tags"; then fail "lintian"; fi
    out=$(appstreamcli validate-tree --no-net "$tmp/root" 2>&1) || fail "appstreamcli: $out"
}

# One session of the installed recorder for `user`, with a home, a runtime folder and an audio
# server with the virtual line of its own (the installed telq-virtual-line starts it), and a
# private /dev/shm: a block another user's recorder left there would be in the way. The recorder
# is started, asked for its state and ended with the installed telq-host.
run_session() { # user home
    local user=$1 home=$2 run
    run=$(dirname "$home")/run-$user
    install -d -m 0700 -o "$user" -g "$(id -gn "$user")" "$home" "$run"
    unshare -m --propagation private sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' \
        - runuser -u "$user" -- env -i HOME="$home" XDG_RUNTIME_DIR="$run" PATH=/usr/bin:/bin \
        LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen bash -c '
        set -u
        telq-virtual-line start >/dev/null || exit 1
        telq-recorder 2>"$XDG_RUNTIME_DIR/recorder.err" &
        pid=$!
        ok=0
        for _ in $(seq 150); do
            if telq-host status >"$XDG_RUNTIME_DIR/status" 2>&1 &&
                grep -q "^RecState = 0" "$XDG_RUNTIME_DIR/status"; then ok=1; break; fi
            kill -0 $pid 2>/dev/null || break
            sleep 0.2
        done
        telq-host stop --send >/dev/null 2>&1 || kill $pid 2>/dev/null
        for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
        kill -9 $pid 2>/dev/null && ok=0
        telq-virtual-line stop >/dev/null
        if ((!ok)); then cat "$XDG_RUNTIME_DIR/recorder.err" "$XDG_RUNTIME_DIR/status" >&2; fi
        ((ok))' || fail "the installed recorder did not run for $user"
}

# Every file of the session lies in the user's XDG folders or the recorders' work root ~/TELQ,
# and the settings and the log are there.
check_session_files() { # home
    local home=$1 f
    grep -q '^\[RecFileInfo\]' "$home/.config/telq-recorder/telq-recorder.ini" ||
        fail "no settings in $home/.config/telq-recorder"
    ls "$home"/.local/state/telq-recorder/log/TELQ-*.log >/dev/null || fail "no log in $home"
    while IFS= read -r f; do
        case $f in
        "$home"/.config/* | "$home"/.local/state/* | "$home"/TELQ/*) ;;
        *) fail "written outside the XDG folders: $f" ;;
        esac
    done < <(find "$home" -mindepth 1 -type f)
    echo "$home: $(find "$home" -type f | wc -l) files, in ~/.config, ~/.local/state and ~/TELQ"
}

# The installed web archive: its system user and state folder, the unit valid and not enabled,
# and the service run as that user answering on loopback.
check_archive_service() {
    getent passwd telq-archive >/dev/null || fail "no system user telq-archive"
    [ "$(stat -c '%U %a' /var/lib/telq-archive)" = "telq-archive 700" ] ||
        fail "/var/lib/telq-archive: $(stat -c '%U %a' /var/lib/telq-archive)"
    [ ! -e /etc/systemd/system/multi-user.target.wants/telq-archive.service ] ||
        fail "telq-archive.service is enabled at install"
    out=$(systemd-analyze verify --man=no /lib/systemd/system/telq-archive.service 2>&1) ||
        fail "telq-archive.service: $out"
    # Outside $tmp, which only root may enter: the service's user must read the folder.
    local folder port=18931 ok=0 pid
    folder=$(mktemp -d /tmp/telq-archive-folder.XXXXXX)
    cleanup_steps+=("rm -rf '$folder'")
    chmod 0755 "$folder"
    # setpriv runs the service itself under this pid (runuser would stand between, and answer
    # the stop with a status of its own).
    setpriv --reuid=telq-archive --regid=telq-archive --init-groups -- telq-archive serve --folder "$folder" --listen 127.0.0.1 \
        --port $port >"$tmp/serve.out" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET /login HTTP/1.0\r\n\r\n' >&3 &&
            head -1 <&3 | grep -q ' 200 ') 2>/dev/null; then
            ok=1
            break
        fi
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    kill -TERM $pid 2>/dev/null || true # gone already when it could not start
    wait $pid || ok=0
    ((ok)) || fail "telq-archive serve as telq-archive: $(cat "$tmp/serve.out")"
    [ "$(stat -c %U /var/lib/telq-archive/access.log)" = telq-archive ] ||
        fail "the service's state is not its user's"
    for f in access.log calls.sqlite certificate.pem certificate-key.pem; do
        [ ! -e "/var/lib/telq-archive/$f" ] || [ "$(stat -c %a "/var/lib/telq-archive/$f")" = 600 ] ||
            fail "/var/lib/telq-archive/$f: mode $(stat -c %a "/var/lib/telq-archive/$f")"
    done
    [ -e /var/lib/telq-archive/calls.sqlite ] || fail "no index in the service's state"
}

# Installs the package with apt, runs it, purges it; nothing it installed may stay behind.
check_system() {
    [ "$(id -u)" -eq 0 ] || fail "system: needs root"
    if dpkg-query -W -f='${Status}' telq-recorder 2>/dev/null | grep -q "install ok installed"; then
        fail "telq-recorder is installed already; this test installs and purges its own"
    fi
    local paths=() existed=() p user=telq-install-test base
    mapfile -t paths < <(dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print $6 }' | sed 's#/$##' | grep .)
    for p in "${paths[@]}"; do [ -e "$p" ] && existed+=("$p"); done
    cleanup_steps+=("apt-get purge -y -qq telq-recorder >/dev/null 2>&1")
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null 2>"$tmp/apt.err" ||
        fail "apt install: $(cat "$tmp/apt.err")"
    check_layout "" /usr /etc
    echo "installed: $deb"
    check_archive_service

    if ! id "$user" >/dev/null 2>&1; then
        useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
        cleanup_steps+=("userdel $user")
    fi
    base=$(mktemp -d /tmp/telq-install-XXXXXX)
    chmod 0755 "$base"
    cleanup_steps+=("rm -rf $base")

    # No display is needed to ask the programs what they are.
    env -i PATH=/usr/bin:/bin telq-recorder --version | grep -qx "telq-recorder $version" ||
        fail "telq-recorder --version"
    help=$(runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$base/$user" telq-host --help) ||
        fail "telq-host --help"
    grep -qF "$base/$user/.config/telq-recorder/telq-recorder.ini" <<<"$help" ||
        fail "telq-host --help names other settings: $help"

    # An ordinary user, then root, for whom /usr/bin is writable: neither writes beside the program.
    local marker=$tmp/marker
    touch "$marker"
    run_session "$user" "$base/$user"
    check_session_files "$base/$user"
    run_session root "$base/root"
    check_session_files "$base/root"
    [ ! -e /usr/bin/telq-recorder.ini ] && [ ! -e /usr/bin/log ] || fail "files in /usr/bin"
    new=$(find /usr /etc /opt -xdev -newer "$marker" -print 2>/dev/null | head)
    [ -z "$new" ] || fail "written into system folders: $new"

    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq telq-recorder >/dev/null 2>"$tmp/apt.err" ||
        fail "apt purge: $(cat "$tmp/apt.err")"
    ! dpkg-query -W -f='${Status}' telq-recorder 2>/dev/null | grep -q "install ok installed" ||
        fail "still installed after purge"
    [ ! -e /var/lib/telq-archive ] || fail "the web archive's state left after purge"
    for p in "${paths[@]}"; do
        [ -e "$p" ] || continue
        printf '%s\n' "${existed[@]}" | grep -qxF "$p" || fail "left after purge: $p"
    done
    echo "purged: none of its ${#paths[@]} paths left but the ${#existed[@]} folders there before"
}

case $mode in
install)
    # The default prefix layout, and /usr (the package's) through DESTDIR.
    cmake --install "$build" --prefix "$tmp/local" >/dev/null
    check_layout "$tmp/local" "" /etc
    DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr >/dev/null
    check_layout "$tmp/root" /usr /etc
    "$tmp/root/usr/bin/telq-host" --version | grep -q '^telq-host ' || fail "telq-host --version"
    "$tmp/root/usr/bin/telq-archive" --version | grep -q "^telq-archive $version$" ||
        fail "telq-archive --version"
    ;;
deb)
    check_deb
    ;;
system)
    check_deb
    check_system
    ;;
esac
echo ok
