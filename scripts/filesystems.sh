#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the rules for the output file end to end with the built program on real file systems:
# tmpfs, ext4, XFS and Btrfs (loop images), and exFAT and FAT32 through FUSE (exfat-fuse,
# fusefat), the formats of the USB sticks that maps are copied to. The FUSE ones have neither
# O_TMPFILE nor the exchange, so there the program's fallbacks run. On each file system: a new
# output, a replaced one (mode, owner, attributes and ACL kept as far as the file system keeps
# them), the input's own name, a .kmz new and replaced, a table large enough for the threaded
# paths, a failing run (a bad row, a full disk) that keeps the old output, a symbolic link that
# stays, append-only and immutable places refused where the file system keeps the attributes,
# and no .trasomap-* left; then the small cases again as the user nobody. Images, loop
# devices and mounts live in one temporary directory, all removed on exit. A file system that
# cannot be mounted is named with the reason, and fails the run as a failed check does. Run as
# root.
# Usage: scripts/filesystems.sh [FILESYSTEM...]   (default: tmpfs ext4 xfs btrfs exfat fat)
# TRASOMAP_EXE=PROGRAM tests that program; without it, build/release is built and tested.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "$0: run as root, to make loop devices and mounts" >&2; exit 2; }

# The work runs in a child that this shell waits for: a shell waiting in the foreground lets a
# child that does not die of SIGINT swallow it, and the mounts would stay up until the end.
if [ -z "${FILESYSTEMS_CHILD:-}" ]; then
  FILESYSTEMS_CHILD=1 "$0" "$@" &
  child=$!
  stopped=""
  for signal in HUP:129 INT:130 TERM:143; do
    # shellcheck disable=SC2064 # the status is fixed here, per signal
    trap "stopped=${signal#*:}; kill -TERM $child 2>/dev/null || true" "${signal%:*}"
  done
  status=0
  wait "$child" || status=$?
  while kill -0 "$child" 2>/dev/null; do
    wait "$child" || true
  done
  exit "${stopped:-$status}"
fi
filesystems=("$@")
[ ${#filesystems[@]} -gt 0 ] || filesystems=(tmpfs ext4 xfs btrfs exfat fat)

"$root/scripts/deps.sh" filesystems
if [ -z "${TRASOMAP_EXE:-}" ]; then
  "$root/scripts/deps.sh" build
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTRASOMAP_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" --target trasomap
  TRASOMAP_EXE=$root/build/release/trasomap
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/trasomap-filesystems.XXXXXX")
# The unprivileged user reaches the program and the mounts through here.
chmod 0711 "$work"
mkdir -m 0755 "$work/bin"
exe=$work/bin/trasomap
install -m 0755 "$TRASOMAP_EXE" "$exe"
mounts=()
loops=()
# The long steps run in the background, so that a stop signal is taken at once.
child=""
background() {
  "$@" &
  child=$!
  wait "$child"
}
cleanup() {
  local status=$? i
  if [ -n "$child" ] && kill -TERM "$child" 2>/dev/null; then
    wait "$child" || true
  fi
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" ||
      echo "$0: could not unmount ${mounts[i]}" >&2
  done
  for i in "${loops[@]}"; do
    losetup -d "$i" || echo "$0: could not detach $i" >&2
  done
  # --one-file-system: should a mount have stayed, its contents are not the temporary directory's.
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The inputs: the example and its hand-written document; the example with a bad third row and
# the report it must give; the example's rows repeated to 60,000 links (4.5 MB), past the sizes
# from which the run reads, converts and formats on threads.
table=$root/examples/spoje.csv
document=$root/examples/spoje.kml
sed '3s/^14,4378;/14,43x8;/' "$table" >"$work/bad.csv"
printf '%s%s\n%s\n' "ConvException@trasomap(N): Chyba vstupu na řádku 3: " \
  "Unexpected 'x' when converting from type string to type float" "----------------" \
  >"$work/bad.report"
python3 - "$table" "$work/big.csv" <<'EOF'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
rows = [line for line in lines[2:] if line]
with open(sys.argv[2], "w", encoding="utf-8") as big:
    big.write("\n".join(lines[:2] + [rows[i % len(rows)] for i in range(60000)]) + "\n")
EOF
big_document=""  # the document of big.csv, made on the first file system (tmpfs by default)

failures=0
fs=""
case_name=""
fail() {
  failures=$((failures + 1))
  echo "FAIL [$fs/$case_name] $*" >&2
}

# The user the program runs as: root, or nobody (65534), who may not link a file by its
# descriptor nor give it away, and so takes the ways through /proc and keeps the owner as it is.
user=root
as_user=()

# Runs the program in directory $1 with the remaining arguments (umask 022) as $user; its
# status in $status, its outputs in $work/stdout and $work/stderr. A run that hangs is stopped
# after 60 s.
run() {
  local dir=$1
  shift
  last_run="cd $dir && umask 022 && $exe $* (as $user)"
  status=0
  background sh -c 'cd "$1" && umask 022 && shift && exec "$@"' run "$dir" \
    timeout -k 5 60 "${as_user[@]}" "$exe" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
}

report_run() {
  fail "$1"
  {
    echo "  command: $last_run"
    echo "  status:  $status"
    echo "  stdout:"
    sed 's/^/    /' "$work/stdout"
    echo "  stderr:"
    sed 's/^/    /' "$work/stderr"
  } >&2
}

expect_success() {
  [ "$status" -eq 0 ] && [ ! -s "$work/stdout" ] && [ ! -s "$work/stderr" ] ||
    report_run "expected status 0 and no output"
}

# Status 1, nothing on stdout and exactly the report in file $1, the source line left out.
expect_failure() {
  sed -E 's/^([A-Za-z]+)@trasomap\([0-9]+\)/\1@trasomap(N)/' "$work/stderr" >"$work/stderr.report"
  [ "$status" -eq 1 ] && [ ! -s "$work/stdout" ] && cmp -s "$work/stderr.report" "$1" ||
    report_run "expected status 1 and the report $(head -n1 "$1")"
}

# File $1 holds exactly the bytes of file $2.
expect_same() {
  [ -f "$1" ] || { fail "$1 is missing"; return 0; }
  cmp "$1" "$2" >"$work/cmp" 2>&1 || fail "$1 differs from $2: $(cat "$work/cmp")"
}

# Directory $1 holds exactly the names that follow, hidden ones too.
expect_names() {
  local dir=$1 have want
  shift
  have=$(ls -A "$dir" | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [ "$have" = "$want" ] || fail "$dir holds [$have], expected [$want]"
}

# The KMZ archive $1 is one entry doc.kml holding exactly the bytes of file $2.
expect_archive() {
  python3 - "$1" "$2" >"$work/zip" 2>&1 <<'EOF' || fail "$1: $(cat "$work/zip")"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    names = archive.namelist()
    if names != ["doc.kml"]:
        sys.exit("entries %r, expected ['doc.kml']" % names)
    if archive.testzip() is not None:
        sys.exit("a damaged entry")
    entry = archive.read("doc.kml")
expected = open(sys.argv[2], "rb").read()
if entry != expected:
    at = next((i for i, (a, b) in enumerate(zip(entry, expected)) if a != b),
              min(len(entry), len(expected)))
    sys.exit("doc.kml differs from %s at byte %d (%d and %d bytes)"
             % (sys.argv[2], at, len(entry), len(expected)))
EOF
}

# What the file system shows of a file's permissions, owner and extended attributes (the ACL
# among them).
metadata() {
  stat -c '%A %u:%g' "$1"
  (cd "$(dirname "$1")" && getfattr -d -m - -e hex "$(basename "$1")" 2>/dev/null |
    sed '/^# file:/d') || true
}

# An old document with every kind of metadata that the file system takes: mode 0640, owner
# nobody, a user attribute and an ACL entry.
old_file() {
  local file=$1
  printf 'old document\n' >"$file"
  chmod 0640 "$file" 2>/dev/null || true
  chown 65534:65534 "$file" 2>/dev/null || true
  setfattr -n user.trasomap -v kept "$file" 2>/dev/null || true
  setfacl -m u:65534:r "$file" 2>/dev/null || true
}

# What the file system at $1 stores of a file's metadata, for the summary.
stores() {
  local file=$1/stored
  : >"$file"
  chmod 0604 "$file" 2>/dev/null && [ "$(stat -c %a "$file")" = 604 ] && printf ' mode'
  chown 1:1 "$file" 2>/dev/null && [ "$(stat -c %u:%g "$file")" = 1:1 ] && printf ' owner'
  setfattr -n user.trasomap -v stored "$file" 2>/dev/null && printf ' attribute'
  setfacl -m u:1:r "$file" 2>/dev/null && printf ' ACL'
  rm "$file"
}

# A fresh directory for one case, with the inputs.
case_dir() {
  case_name=$1
  echo "-- $fs/$case_name (at ${SECONDS} s)"
  dir=$mnt/$user/$1
  mkdir "$dir"
  cp "$table" "$dir/spoje.csv"
  [ "$user" = root ] || chown -R 65534:65534 "$dir" 2>/dev/null || true
}

check_new() {
  case_dir new
  run "$dir" -o spoje.kml spoje.csv
  expect_success
  expect_same "$dir/spoje.kml" "$document"
  # A new file gets the mode and owner that `cat >` would give it.
  (cd "$dir" && umask 022 && exec "${as_user[@]}" sh -c ': >cat.kml')
  local made shell
  made=$(stat -c '%a %u:%g' "$dir/spoje.kml")
  shell=$(stat -c '%a %u:%g' "$dir/cat.kml")
  [ "$made" = "$shell" ] || fail "new file has $made, cat > gives $shell"
  rm "$dir/cat.kml"
  expect_names "$dir" spoje.csv spoje.kml
}

check_replaced() {
  case_dir replaced
  old_file "$dir/spoje.kml"
  local before
  before=$(metadata "$dir/spoje.kml")
  run "$dir" -o spoje.kml spoje.csv
  expect_success
  expect_same "$dir/spoje.kml" "$document"
  [ "$(metadata "$dir/spoje.kml")" = "$before" ] ||
    fail "metadata not kept: was [$before], is [$(metadata "$dir/spoje.kml")]"
  expect_names "$dir" spoje.csv spoje.kml
}

check_input_name() {
  case_dir input-name
  run "$dir" -o spoje.csv spoje.csv
  expect_success
  expect_same "$dir/spoje.csv" "$document"
  expect_names "$dir" spoje.csv
}

# Where names are matched without regard to case (FAT, exFAT), the input's name in other letters
# is the input: it is replaced, and takes the name as written.
check_input_name_folded() {
  case_dir input-name-folded
  if [ ! -e "$dir/SPOJE.CSV" ]; then
    rm -r "$dir"
    return 0
  fi
  run "$dir" -o SPOJE.CSV spoje.csv
  expect_success
  expect_same "$dir/SPOJE.CSV" "$document"
  expect_names "$dir" SPOJE.CSV
}

check_archive() {
  case_dir archive
  cp "$work/big.csv" "$dir/big.csv"
  run "$dir" -o spoje.kmz spoje.csv
  expect_success
  expect_archive "$dir/spoje.kmz" "$document"
  run "$dir" -o spoje.kmz big.csv
  expect_success
  expect_archive "$dir/spoje.kmz" "$big_document"
  expect_names "$dir" spoje.csv big.csv spoje.kmz
  rm -r "$dir"
}

check_big() {
  case_dir big
  cp "$work/big.csv" "$dir/big.csv"
  run "$dir" -o big.kml big.csv
  expect_success
  if [ -z "$big_document" ]; then
    big_document=$work/big.kml
    cp "$dir/big.kml" "$big_document"
  fi
  expect_same "$dir/big.kml" "$big_document"
  # Replaced by the small document, and back.
  run "$dir" -o big.kml spoje.csv
  expect_success
  expect_same "$dir/big.kml" "$document"
  run "$dir" -o big.kml big.csv
  expect_success
  expect_same "$dir/big.kml" "$big_document"
  expect_names "$dir" spoje.csv big.csv big.kml
  rm -r "$dir"
}

check_bad_row() {
  case_dir bad-row
  cp "$work/bad.csv" "$dir/bad.csv"
  old_file "$dir/spoje.kml"
  cp "$dir/spoje.kml" "$work/old.kml"
  local before
  before=$(metadata "$dir/spoje.kml")
  run "$dir" -o spoje.kml bad.csv
  expect_failure "$work/bad.report"
  expect_same "$dir/spoje.kml" "$work/old.kml"
  [ "$(metadata "$dir/spoje.kml")" = "$before" ] || fail "metadata changed by a failing run"
  run "$dir" -o new.kml bad.csv
  expect_failure "$work/bad.report"
  run "$dir" -o new.kmz bad.csv
  expect_failure "$work/bad.report"
  expect_names "$dir" spoje.csv bad.csv spoje.kml
}

# The disk fills while the document is written: the run fails, the old output stays.
check_full() {
  case_dir full
  cp "$work/big.csv" "$dir/big.csv"
  old_file "$dir/big.kml"
  cp "$dir/big.kml" "$work/old.kml"
  # 64 KiB left; the document needs 24 MB, the archive 470 KiB.
  local avail output
  avail=$(df --output=avail -B 1 "$mnt" | tail -n1)
  if ! fallocate -l $((avail - (64 << 10))) "$mnt/filler" 2>/dev/null; then
    rm -f "$mnt/filler"
    background head -c $((avail - (64 << 10))) /dev/zero >"$mnt/filler" 2>/dev/null || true
  fi
  sync -f "$mnt" 2>/dev/null || true
  for output in big.kml big.kmz; do
    printf '%s\n' "FileException@trasomap(N): $output: $full_error" "----------------" \
      >"$work/full.report"
    run "$dir" -o "$output" big.csv
    expect_failure "$work/full.report"
  done
  rm -f "$mnt/filler"
  expect_same "$dir/big.kml" "$work/old.kml"
  expect_names "$dir" spoje.csv big.csv big.kml
}

check_link() {
  case_dir link
  printf 'old document\n' >"$dir/target.kml"
  [ "$user" = root ] || chown 65534:65534 "$dir/target.kml" 2>/dev/null || true
  local link=$dir/link.kml target=target.kml
  if ln -s target.kml "$link" 2>/dev/null; then
    links="link on it"
  else
    # No symbolic links here (FAT): one beside the mount, to the file on it.
    link=$work/links/$fs-$user.kml
    target=$dir/target.kml
    [ -d "$work/links" ] || mkdir -m 0755 "$work/links"
    ln -s "$target" "$link"
    links="link to it from outside"
  fi
  run "$dir" -o "$link" spoje.csv
  expect_success
  [ -L "$link" ] && [ "$(readlink "$link")" = "$target" ] || fail "$link is no longer the link"
  expect_same "$dir/target.kml" "$document"
  if [ "$links" = "link on it" ]; then
    expect_names "$dir" spoje.csv target.kml link.kml
  else
    expect_names "$dir" spoje.csv target.kml
  fi
}

# What chattr +a and +i would keep is refused before the work, with the reason, everything as it
# was: an append-only directory where the output exists, an immutable directory, a file behind
# standard output that is append-only (`>> log`); a new output in an append-only directory is
# made, and nothing else is left there. Root alone may set the attributes; a file system that
# keeps none (FUSE) skips the case, as the summary says.
check_attributes() {
  case_dir attributes
  mkdir "$dir/d"
  printf 'old document\n' >"$dir/d/spoje.kml"
  printf 'log\n' >"$dir/log"
  if ! chattr +a "$dir/d" 2>/dev/null; then
    attributes="keeps no attributes"
    rm -r "$dir"
    return 0
  fi
  attributes="attributes refused"
  local refused="FileException@trasomap(N): %s: Operation not permitted (%s)\n----------------\n"
  # shellcheck disable=SC2059 # the format is the report's
  printf "$refused" d/spoje.kml "an append-only directory: the output could not be replaced" \
    >"$work/attributes.report"
  run "$dir" -o d/spoje.kml spoje.csv
  expect_failure "$work/attributes.report"
  run "$dir" -o d/new.kml spoje.csv
  expect_success
  expect_same "$dir/d/new.kml" "$document"
  chattr -a "$dir/d"
  chattr +i "$dir/d"
  # shellcheck disable=SC2059
  printf "$refused" d/other.kml "an immutable directory" >"$work/attributes.report"
  run "$dir" -o d/other.kml spoje.csv
  expect_failure "$work/attributes.report"
  chattr -i "$dir/d"
  chattr +a "$dir/log"
  # shellcheck disable=SC2059
  printf "$refused" /dev/stdout "an append-only file: a send that failed could not be cut back" \
    >"$work/attributes.report"
  last_run="cd $dir && $exe -o /dev/stdout spoje.csv >>log"
  status=0
  : >"$work/stdout"
  (cd "$dir" && exec "$exe" -o /dev/stdout spoje.csv >>log 2>"$work/stderr") || status=$?
  chattr -a "$dir/log"
  expect_failure "$work/attributes.report"
  [ "$(cat "$dir/log")" = log ] || fail "the append-only log changed: $(head -c 80 "$dir/log")"
  [ "$(cat "$dir/d/spoje.kml")" = "old document" ] || fail "the old output changed"
  expect_names "$dir/d" spoje.kml new.kml
  rm -r "$dir"
}

# Which of the calls the fast path needs the file system has: O_TMPFILE and RENAME_EXCHANGE.
probe() {
  python3 - "$1" <<'EOF'
import ctypes, os, sys
directory = sys.argv[1]
try:
    os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600))
    unnamed = "O_TMPFILE"
except OSError as e:
    unnamed = "no O_TMPFILE (%s)" % os.strerror(e.errno)
a, b = os.path.join(directory, "probe-a"), os.path.join(directory, "probe-b")
open(a, "w").close()
open(b, "w").close()
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
if libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) == 0:
    exchange = "exchange"
else:
    exchange = "no exchange (%s)" % os.strerror(ctypes.get_errno())
os.unlink(a)
os.unlink(b)
print(unnamed + ", " + exchange)
EOF
}

# FUSE file systems show every file as one owner's: nobody's here, with room for root's runs.
fuse_options=allow_other,uid=65534,gid=65534,umask=022

# Mounts file system $fs at $mnt; on failure, $why says why.
mount_fs() {
  local image=$work/$fs.img log=$work/$fs.log loop
  mkdir "$mnt"
  why=""
  # A fresh machine may not have loaded the driver yet.
  for module in loop fuse "$fs"; do modprobe -q "$module" 2>/dev/null || true; done
  attach() {
    truncate -s "$1" "$image" && shift && "$@" "$image" >>"$log" 2>&1 &&
      loop=$(losetup --find --show "$image" 2>>"$log") && loops+=("$loop")
  }
  case $fs in
    tmpfs) mount -t tmpfs -o size=256m trasomap-test "$mnt" >>"$log" 2>&1 ;;
    ext4) attach 256M mkfs.ext4 -q -F -m 0 && mount -t ext4 "$loop" "$mnt" >>"$log" 2>&1 ;;
    xfs) attach 320M mkfs.xfs -q -f && mount -t xfs "$loop" "$mnt" >>"$log" 2>&1 ;;
    btrfs) attach 256M mkfs.btrfs -q -f && mount -t btrfs "$loop" "$mnt" >>"$log" 2>&1 ;;
    # exfat-fuse mounts only a block device.
    exfat)
      attach 160M mkfs.exfat &&
        mount.exfat-fuse -o "$fuse_options" "$loop" "$mnt" >>"$log" 2>&1
      ;;
    # FAT32 with 4 KiB clusters, as on a stick; fusefat is three times slower with 512 bytes.
    fat)
      truncate -s 300M "$image" && mkfs.vfat -F 32 -s 8 "$image" >>"$log" 2>&1 &&
        fusefat -o "rw+,$fuse_options" "$image" "$mnt" >>"$log" 2>&1
      ;;
    *) echo "unknown file system" >"$log"; false ;;
  esac || true
  if mountpoint -q "$mnt"; then
    mounts+=("$mnt")
    return 0
  fi
  why=$(grep -v '^$' "$log" | tail -n1)
  why=${why:-nothing mounted}
  return 1
}

summary=()
for fs in "${filesystems[@]}"; do
  start=$SECONDS
  mnt=$work/mnt-$fs
  case_name=mount
  if ! mount_fs; then
    fail "could not mount $fs: $why"
    summary+=("$fs: NOT MOUNTED: $why")
    continue
  fi
  before_failures=$failures
  calls=$(probe "$mnt")
  keeps=$(stores "$mnt")
  links=""
  attributes=""
  # fusefat answers a full disk with EPERM.
  full_error="No space left on device"
  [ "$fs" != fat ] || full_error="Operation not permitted"
  mkdir -m 0755 "$mnt/root" "$mnt/nobody"
  chown 65534:65534 "$mnt/nobody" 2>/dev/null || true
  check_new
  check_replaced
  check_input_name
  check_input_name_folded
  check_big
  check_archive
  check_bad_row
  check_link
  check_full
  check_attributes
  user=nobody as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  check_new
  check_replaced
  check_input_name
  check_bad_row
  check_link
  user=root as_user=()
  case_name=leftovers
  left=$(find "$mnt" -name '.trasomap-*')
  [ -z "$left" ] || fail "left behind: $left"
  if umount "$mnt"; then
    unset 'mounts[-1]'
  else
    fail "could not unmount $mnt"
  fi
  verdict=passed
  [ "$failures" -eq "$before_failures" ] || verdict="FAILED ($((failures - before_failures)))"
  verdict+=" in $((SECONDS - start)) s"
  verdict+="; $calls; stores${keeps:- nothing of its own}; symbolic $links; $attributes"
  summary+=("$fs: $verdict")
done

echo "== file systems"
printf '%s\n' "${summary[@]}"
if [ "$failures" -ne 0 ]; then
  echo "scripts/filesystems.sh: $failures failed checks" >&2
  exit 1
fi
echo "== all passed in ${SECONDS} s"
