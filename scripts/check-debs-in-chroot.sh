#!/usr/bin/env bash
# The packages as a user gets them: installed with apt into a fresh Debian 12
# chroot, their dependencies resolved from the Debian archive, then the tool,
# the manual pages, the magic entry, the library through pkg-config and
# find_package, and the Python module with the system interpreter. Prints a
# transcript of every command and its output. Developer script, as root; the
# base system comes from debootstrap once (minutes) and is kept for the next
# run, each run working on a fresh copy of it.
#
# Usage: scripts/check-debs-in-chroot.sh [DEB_DIR]   (default build/debs,
#        as scripts/build-debs.sh leaves them)
#   QVEK2_CHROOT_BASE: where the base system is kept
#                      (default /var/tmp/qvek2-chroot/bookworm)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
debs=$(cd "${1:-$top/build/debs}" && pwd)
base=${QVEK2_CHROOT_BASE:-/var/tmp/qvek2-chroot/bookworm}
if [ "$(id -u)" -ne 0 ]; then
    echo "check-debs-in-chroot.sh: run as root (debootstrap, chroot, mount)" >&2
    exit 1
fi
shopt -s nullglob
packages=("$debs"/*.deb)
[ ${#packages[@]} -gt 0 ] || { echo "check-debs-in-chroot.sh: no .deb in $debs" >&2; exit 1; }

if [ ! -x "$base/usr/bin/apt-get" ]; then
    command -v debootstrap >/dev/null ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap
    echo "-- debootstrap: a minimal Debian 12 in $base"
    rm -rf "$base"
    mkdir -p "$(dirname "$base")"
    debootstrap --variant=minbase bookworm "$base.new" >"$base.log" 2>&1 ||
        { tail -20 "$base.log" >&2; exit 1; }
    mv "$base.new" "$base"
fi

root=$(mktemp -d /var/tmp/qvek2-chroot-run.XXXXXX)
cleanup() {
    for mounted in "$root/dev/pts" "$root/dev" "$root/proc"; do
        mountpoint -q "$mounted" && umount "$mounted"
    done
    rm -rf "$root"
}
trap cleanup EXIT
cp -a "$base/." "$root/"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/debs" "$root/tmp/tests"
cp "${packages[@]}" "$root/tmp/debs/"
cp "$top"/debian/tests/* "$root/tmp/tests/"

# The commands run in the chroot as a user would type them: each is shown,
# then its output.
cat >"$root/tmp/check.sh" <<'CHECK'
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 MANPAGER=cat MANWIDTH=80
run() { printf '\n# %s\n' "$*"; sh -c "$*"; }
cd /tmp/debs
run 'apt-get update -qq'
run 'apt-get install -y --no-install-recommends ./*.deb 2>&1 | sed -n "/NEW packages/,/newly installed/p; /^Setting up/p"'
run 'apt-get install -y -qq --no-install-recommends man-db file build-essential pkg-config cmake python3-fsspec >/dev/null 2>&1 && echo installed man-db file build-essential pkg-config cmake python3-fsspec'
run 'dpkg -l "qvek2*" "libqvek2*" "python3-qvek2*" | grep ^ii'
mkdir /tmp/work && cd /tmp/work
run 'seq 1 300000 > f && cp f f.orig && ls -l f'
run 'qvek2 -9 f && qvek2 -t f.qv2 && qvcat f.qv2 | cmp - f.orig && echo round trip ok && ls -l f.qv2'
run 'qvek2 --version | head -1'
run 'qunvek2 -k f.qv2 && cmp f f.orig && echo qunvek2 ok'
run 'qvgrep -c 299999 f.qv2'
run 'man qvek2 | head -8'
run 'man qvcat | head -4'
run 'man qvek2recover | head -8'
run 'man qvgrep | head -4'
run 'file f.qv2'
run 'file -m /usr/share/file/magic/qvek2 f.qv2'
run 'pkg-config --modversion qvek2 && pkg-config --cflags --libs qvek2'
run 'mkdir /tmp/consumer && AUTOPKGTEST_TMP=/tmp/consumer sh /tmp/tests/library-consumer'
run 'cat /tmp/consumer/cmake-consumer/CMakeLists.txt'
run 'ldd /tmp/consumer/cmake-build/consumer | grep qvek2'
run "python3 -c 'import qvek2, sys; d = open(\"f.orig\", \"rb\").read(); p = qvek2.compress(d, 9); assert qvek2.decompress(p) == d; assert qvek2.decompress(open(\"f.qv2\", \"rb\").read()) == d; print(sys.executable, qvek2.__file__, len(d), \"->\", len(p))'"
run "python3 -c 'import qvek2, fsspec
with fsspec.open(\"h.qv2\", \"wb\", compression=\"infer\") as out: out.write(b\"written through fsspec\\n\" * 1000)
with fsspec.open(\"h.qv2\", \"rb\", compression=\"infer\") as back: print(back.readline())' && qvcat h.qv2 | uniq -c"
run 'mkdir /tmp/autopkgtest && AUTOPKGTEST_TMP=/tmp/autopkgtest sh /tmp/tests/round-trip'
printf '\n# every check passed\n'
CHECK
chroot "$root" /bin/bash /tmp/check.sh
