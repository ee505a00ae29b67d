#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark. Builds the release binary, generates tables of 10,000, 100,000 and 1,000,000
# links in layouts 1407 and 1399, converts each several times and compares the conversion
# with three floors: the streaming floor, a program that reads the input in 1 MiB pieces and
# writes an output of the same size from one 1 MiB buffer; the plain floor, which reads the
# input whole, builds the output whole in memory and writes it; and that one with huge-page
# advice. Prints time, throughput and peak memory with their ratios to the floors and to the
# input and output sizes, the targets next to them; then the same conversions over an existing
# output against the streaming floor writing over an existing file, once straight after the
# run before (the old output's pages dirty) and once with the old output on disk (synced
# before each run), with the spread of every case's runs; then the same tables converted to KMZ archives (each checked against its document)
# side by side with the KML runs; then a table ten times the largest, once, for its peak memory;
# then counts the instructions per link of the whole run (all threads) under callgrind, which
# machine load cannot move, with the functions that take them; then runs the
# micro-benchmarks. Generated
# files live in a scratch directory that is removed at the end.
#
# Usage: bench/run.sh [--runs N] [--sizes "N N ..."] [--flat N] [--huge] [--huge-bytes N]
#                     [--count N] [--no-micro] [--converter PATH] [--baseline PATH]
#                     [--scratch DIR]
#   --runs N          runs per measurement, the median is shown (default 5)
#   --sizes "N ..."   table sizes in links (default "10000 100000 1000000"); the targets
#                     apply to the largest, and its peak memory is the one --flat compares with,
#                     and the baseline's to the smallest
#   --flat N          then converts once a table of N links in each layout (default
#                     10000000; 0 skips it) to KML and to KMZ, generated and removed after,
#                     and prints its peak memory beside that of the largest size: memory must
#                     not grow with the table (a few GB of disk)
#   --huge            also converts once a layout-1407 table whose document exceeds 2.5 GiB
#                     and checks the document against conversions of its parts and its peak
#                     memory against 1.5 GB, and once to a KMZ archive a table whose document
#                     passes 4 GiB, whose entry is checked against the document streamed
#                     through a pipe (several GB of disk, minutes; not for CI)
#   --huge-bytes N    the size the huge document must exceed (default 2684354560, 2.5 GiB)
#   --count N         links of the tables whose instructions callgrind counts (default
#                     100000; 0 skips the count)
#   --no-micro        skips the micro-benchmarks
#   --converter PATH  measures that binary instead of the one built here
#   --baseline PATH   also measures that binary, an earlier converter, on the same tables: the
#                     smallest table must not convert slower than with it
#   --scratch DIR     where the scratch directory is made (default ${TMPDIR:-/tmp})
# Exit status 1 when a conversion or a check fails; targets missed are only reported.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

runs=5
sizes="10000 100000 1000000"
huge=no
flat=10000000
huge_bytes=$((5 << 29))
micro=yes
count=100000
converter=
baseline=
scratch_parent=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --flat) flat=$2; shift 2 ;;
    --huge) huge=yes; shift ;;
    --huge-bytes) huge_bytes=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --no-micro) micro=no; shift ;;
    --converter) converter=$(realpath "$2"); shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --scratch) scratch_parent=$2; shift 2 ;;
    *) sed -n '/^# Usage:/,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

scripts/deps.sh bench
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRASOMAP_BENCH=ON \
  -DTRASOMAP_TESTS=OFF >/dev/null
cmake --build "$build" --parallel 2 --target trasomap gen_table bench_floor bench_runner \
  trasomap_micro
tools=$root/$build/bench
gen=$tools/gen_table
floor=$tools/bench_floor
runner=$tools/bench_runner
[ -n "$converter" ] || converter=$root/$build/trasomap

scratch=$(realpath "$(mktemp -d "$scratch_parent/trasomap-bench.XXXXXX")")
trap 'rm -rf "$scratch"' EXIT
# Files are named relative to it: the converter takes no input name that starts with "/".
cd "$scratch"
failed=0

# Digits in the labels "#1" to "#n", all together.
label_digits() {
  local n=$1 total=0 low=1 width=1 high
  while [ "$low" -le "$n" ]; do
    high=$((low * 10 - 1))
    if [ "$high" -gt "$n" ]; then high=$n; fi
    total=$((total + (high - low + 1) * width))
    low=$((low * 10))
    width=$((width + 1))
  done
  echo "$total"
}

# Converts once, checking status and the last label; prints the document's size.
convert_checked() { # layout links csv kml
  if ! "$converter" -o "$4" "$3" 2>stderr.txt; then
    echo "conversion of $2 links of layout $1 failed:" >&2
    head -n 3 stderr.txt >&2
    return 1
  fi
  if [ "$2" -gt 0 ] && ! tail -c 4096 "$4" | grep -q "<name>#$2 "; then
    echo "the document of $2 links of layout $1 does not end with link #$2" >&2
    return 1
  fi
  stat -c %s "$4"
}

# Runs bench_runner with the arguments after NAME; prints its median and peak memory, and
# keeps the shortest, median and longest run under NAME for the table of spreads.
spreads=spreads.txt
: >"$spreads"
measure() { # name runner-arguments...
  local name=$1 measured median rss least most
  shift
  measured=$("$runner" "$@") || return 1
  read -r median rss least most <<<"$measured"
  echo "$layout $links $name $least $median $most" >>"$spreads"
  echo "$median $rss"
}

results=results.txt
: >"$results"
csv=table.csv
kml=table.kml
kmz=table.kmz
for layout in 1407 1399; do
  for links in $sizes; do
    echo "== layout $layout, $links links" >&2
    "$gen" "$layout" "$links" "$csv"
    in_bytes=$(stat -c %s "$csv")
    if ! out_bytes=$(convert_checked "$layout" "$links" "$csv" "$kml"); then
      failed=1
      continue
    fi
    # The archive of the same table, checked against the document just written.
    if ! "$converter" -o "$kmz" "$csv" 2>stderr.txt || ! unzip -p "$kmz" doc.kml | cmp -s - "$kml"
    then
      echo "the archive of $links links of layout $layout does not hold its document" >&2
      head -n 3 stderr.txt >&2
      failed=1
      continue
    fi
    kmz_bytes=$(stat -c %s "$kmz")
    kmz_measured=$(measure kmz --remove "$kmz" --flush "$runs" "$converter" -o "$kmz" "$csv") || {
      failed=1
      continue
    }
    rm -f "$kmz"
    measured=$(measure new --remove "$kml" --flush "$runs" "$converter" -o "$kml" "$csv") || {
      failed=1
      continue
    }
    floor_measured=$(measure floor --remove "$kml" --flush "$runs" "$floor" "$csv" "$kml" \
      "$out_bytes") || {
      failed=1
      continue
    }
    hp_floor_measured=$(measure hp-floor --remove "$kml" --flush "$runs" "$floor" --huge-pages \
      "$csv" "$kml" "$out_bytes") || {
      failed=1
      continue
    }
    stream_measured=$(measure stream --remove "$kml" --flush "$runs" "$floor" --streaming \
      "$csv" "$kml" "$out_bytes") || {
      failed=1
      continue
    }
    baseline_measured="0 0"
    if [ -n "$baseline" ]; then
      baseline_measured=$(measure base --remove "$kml" --flush "$runs" "$baseline" -o "$kml" \
        "$csv") || {
        failed=1
        continue
      }
    fi
    # The output exists, from the run before, and is replaced. Its floor is the streaming floor
    # writing over an existing file of the same size. First straight after the run before,
    # the old output's pages still dirty in memory; then as a user meets it, who runs the
    # command again a while later: the old output on disk (every dirty page written out
    # before each run).
    over_measured=$(measure over "$runs" "$converter" -o "$kml" "$csv") || {
      failed=1
      continue
    }
    over_stream_measured=$(measure ostream "$runs" "$floor" --streaming "$csv" "$kml" \
      "$out_bytes") || {
      failed=1
      continue
    }
    disk_measured=$(measure disk --flush "$runs" "$converter" -o "$kml" "$csv") || {
      failed=1
      continue
    }
    disk_stream_measured=$(measure dstream --flush "$runs" "$floor" --streaming "$csv" "$kml" \
      "$out_bytes") || {
      failed=1
      continue
    }
    over_baseline_measured="0 0"
    if [ -n "$baseline" ]; then
      over_baseline_measured=$(measure over-base "$runs" "$baseline" -o "$kml" "$csv") || {
        failed=1
        continue
      }
      # The baseline's document, byte for byte.
      "$converter" -o "ours.kml" "$csv"
      if ! cmp -s "$kml" "ours.kml"; then
        echo "the document of $links links of layout $layout differs from the baseline's" >&2
        failed=1
      fi
      rm -f "ours.kml"
    fi
    echo "$layout $links $in_bytes $out_bytes $measured $floor_measured $hp_floor_measured" \
      "$stream_measured $baseline_measured $over_measured $over_stream_measured" \
      "$over_baseline_measured $kmz_bytes $kmz_measured $disk_measured" \
      "$disk_stream_measured" >>"$results"
  done
done
rm -f "$csv" "$kml"

echo
echo "Median of $runs runs; MB = 10^6 bytes; RSS = peak resident set of the process."
echo "stream: the streaming floor, input read and output written through 1 MiB buffers."
echo "floor: read the input whole, build an output of the same size, write it."
echo "hp floor: the same with huge-page advice on both buffers."
echo "per link: time per link divided by that of the size before."
[ -z "$baseline" ] || echo "base: $baseline on the same tables."
awk -v baseline="$baseline" '
  BEGIN {
    printf "%6s %9s %8s %8s %8s %10s %8s %9s %11s %8s %10s %11s %13s %12s %8s", "layout", \
      "links", "in MB", "out MB", "time s", "links/s", "RSS MB", "stream s", "time/stream", \
      "floor s", "time/floor", "hp floor s", "time/hpfloor", "RSS/(in+out)", "per link"
    if (baseline != "") printf " %8s %11s %11s", "base s", "time/base", "base RSS MB"
    printf "\n"
  }
  {
    layout = $1; links = $2; inb = $3; outb = $4; t = $5; rss = $6 * 1024; ft = $7; ht = $9
    st = $11
    perlink = "-"
    if (layout == prevLayout) perlink = sprintf("%.2f", (t / links) / (prevT / prevLinks))
    printf "%6s %9d %8.1f %8.1f %8.3f %10.0f %8.1f %9.3f %11.2f %8.3f %10.2f %11.3f %13.2f", \
      layout, links, inb / 1e6, outb / 1e6, t, links / t, rss / 1e6, st, t / st, ft, t / ft, \
      ht, t / ht
    printf " %12.2f %8s", rss / (inb + outb), perlink
    if (baseline != "") printf " %8.3f %11.2f %11.1f", $13, t / $13, $14 * 1024 / 1e6
    printf "\n"
    prevLayout = layout; prevT = t; prevLinks = links
  }' "$results"

echo
echo "Converting over an existing output of the same document (ostream: the streaming floor"
echo "writing over an existing file of the same size). time s: straight after the run before,"
echo "its output's pages still dirty in memory; disk s: the old output on disk, every dirty page"
echo "written out (sync) before each run of both, as a user meets it who runs the command again"
echo "a while later (dstream s: the floor so):"
awk -v baseline="$baseline" '
  BEGIN {
    printf "%6s %9s %8s %8s %10s %13s %8s %10s %12s", "layout", "links", "time s", "RSS MB", \
      "ostream s", "time/ostream", "disk s", "dstream s", "disk/dstream"
    if (baseline != "") printf " %8s %11s %11s", "base s", "time/base", "base RSS MB"
    printf "\n"
  }
  {
    printf "%6s %9d %8.3f %8.1f %10.3f %13.2f", $1, $2, $15, $16 * 1024 / 1e6, $17, $15 / $17
    printf " %8.3f %10.3f %12.2f", $24, $26, $24 / $26
    if (baseline != "") printf " %8.3f %11.2f %11.1f", $19, $15 / $19, $20 * 1024 / 1e6
    printf "\n"
  }' "$results"

echo
echo "Spread of the runs, seconds: shortest, median and longest of $runs (new: a new output;"
echo "over, disk: over an existing one, its pages dirty or on disk; stream, ostream, dstream:"
echo "the streaming floor in the same three cases):"
awk '
  BEGIN { printf "%6s %9s %-9s %8s %8s %8s\n", "layout", "links", "case", "least", "median", "most" }
  $3 ~ /^(new|stream|over|ostream|disk|dstream|kmz)$/ {
    printf "%6s %9d %-9s %8.3f %8.3f %8.3f\n", $1, $2, $3, $4, $5, $6
  }' "$spreads"

echo
echo "KMZ: the same tables converted to archives (kml s: the KML run's time above; KMZ MB/KML MB"
echo "the archive against the document; RSS/(in+kml): the archive run's peak against the input"
echo "and the KML document):"
awk '
  BEGIN {
    printf "%6s %9s %8s %8s %9s %8s %8s %10s %8s %14s\n", "layout", "links", "KML MB", "KMZ MB", \
      "KMZ/KML", "kml s", "time s", "time/kml", "RSS MB", "RSS/(in+kml)"
  }
  {
    rss = $23 * 1024
    printf "%6s %9d %8.1f %8.1f %9.3f %8.3f %8.3f %10.2f %8.1f %14.2f\n", $1, $2, $4 / 1e6, \
      $21 / 1e6, $21 / $4, $5, $22, $22 / $5, rss / 1e6, rss / ($3 + $4)
  }' "$results"

largest=$(tr ' ' '\n' <<<"$sizes" | grep . | sort -n | tail -n 1)
smallest=$(tr ' ' '\n' <<<"$sizes" | grep . | sort -n | head -n 1)
echo
echo "Targets at $largest links:"
awk -v largest="$largest" -v smallest="$smallest" -v baseline="$baseline" '
  function mark(value, limit) { return sprintf("%.2f %s", value, value <= limit ? "ok" : "MISSED") }
  $2 == smallest && baseline != "" { base[$1] = sprintf("   %d links: time/base %s (<= 1)", \
    $2, mark($5 / $13, 1)) }
  $2 == largest {
    t = $5; rss = $6 * 1024
    line[$1] = sprintf("time/stream %s (<= 2.5)   over an existing output time/ostream %s" \
      " (<= 1.5)   on disk disk/dstream %s (<= 1.5)   RSS MB %s (<= 40)", mark(t / $11, 2.5), \
      mark($15 / $17, 1.5), mark($24 / $26, 1.5), mark(rss / 1e6, 40))
    kmzLine[$1] = sprintf("KMZ/KML %s (<= 0.15)   KMZ time/kml %s (<= 4)   KMZ RSS MB %s" \
      " (<= 40)", mark($21 / $4, 0.15), mark($22 / t, 4), mark($23 * 1024 / 1e6, 40))
  }
  END {
    for (layout in line) {
      printf "  %s: %s%s\n", layout, line[layout], base[layout]
      printf "  %s: %s\n", layout, kmzLine[layout]
    }
  }' "$results" | sort

# Converts once a table of $flat links in each layout, to KML and to KMZ, and compares its
# peak memory with that of the largest size measured: the run keeps no more than the pieces
# in flight, so memory must not grow with the table.
flat_check() {
  local layout encoding csv=flat.csv out measured seconds rss_kib small_rss
  for layout in 1407 1399; do
    "$gen" "$layout" "$flat" "$csv"
    for encoding in kml kmz; do
      out=flat.$encoding
      measured=$("$runner" --remove "$out" 1 "$converter" -o "$out" "$csv") || return 1
      rm -f "$out"
      read -r seconds rss_kib _ <<<"$measured"
      small_rss=$(awk -v n="$largest" -v e="$encoding" -v l="$layout" \
        '$1 == l && $2 == n { print e == "kml" ? $6 : $23 }' "$results")
      awk -v layout="$layout" -v links="$flat" -v e="$encoding" -v t="$seconds" \
        -v rss="$rss_kib" -v small="$small_rss" -v largest="$largest" 'BEGIN {
          printf "  %s %s: %d links in %.1f s, RSS %.1f MB; at %d links %.1f MB;", layout, \
            e, links, t, rss * 1024 / 1e6, largest, small * 1024 / 1e6
          printf " ratio %.2f %s (<= 1.15)\n", rss / small, rss <= 1.15 * small ? "ok" : "MISSED"
        }'
    done
    rm -f "$csv"
  done
}

if [ "$flat" -gt 0 ]; then
  echo
  echo "== peak memory at $flat links (one run each)"
  flat_check || failed=1
fi

# Converts once a layout-1407 table whose document exceeds $huge_bytes, sized from the
# largest measured table, and checks the document: its size must be the sum of its parts,
# converted as tables of their own, and its first and last placemarks theirs. Link k has the
# same row in every table, so only the labels differ, each part's starting at "#1".
huge_check() {
  local big_links big_in big_out big_seconds big_rss
  read -r _ big_links big_in big_out big_seconds big_rss _ _ < <(awk -v n="$largest" \
    '$1 == 1407 && $2 == n' "$results") || true
  if [ -z "${big_links:-}" ]; then
    echo "no measured layout-1407 conversion to size it from" >&2
    return 1
  fi
  # 2% more links than the bytes per link ask for: later labels are longer.
  local links=$((huge_bytes * 102 * big_links / (100 * big_out) + 1))
  local parts=$(((links + big_links - 1) / big_links))
  local need_disk=$(((parts + 2) * (big_in + big_out) * 11 / 10))
  local free_disk need_memory free_memory
  free_disk=$(df --output=avail -B1 . | tail -n 1)
  need_memory=$((parts * big_rss * 1024 * 11 / 10))
  free_memory=$(awk '$1 == "MemAvailable:" { printf "%.0f", $2 * 1024 }' /proc/meminfo)
  echo "$links links: needs about $((need_disk >> 20)) MiB of disk ($((free_disk >> 20)) MiB" \
    "free) and $((need_memory >> 20)) MiB of memory ($((free_memory >> 20)) MiB available)"
  if [ "$need_disk" -gt "$free_disk" ] || [ "$need_memory" -gt "$free_memory" ]; then
    echo "not enough room: skipped" >&2
    return 1
  fi

  local csv=huge.csv kml=huge.kml measured in_bytes size seconds rss_kib
  "$gen" 1407 "$links" "$csv"
  in_bytes=$(stat -c %s "$csv")
  measured=$("$runner" --remove "$kml" 1 "$converter" -o "$kml" "$csv") || return 1
  rm -f "$csv"
  read -r seconds rss_kib _ <<<"$measured"
  size=$(stat -c %s "$kml")

  # The document of a table without links is the frame around the placemarks; its part
  # from "</Document>" on ends every document.
  local frame footer
  "$gen" 1407 0 "frame.csv"
  frame=$(convert_checked 1407 0 "frame.csv" "frame.kml") || return 1
  footer=$((frame - $(grep -bo '</Document>' "frame.kml" | tail -n 1 | cut -d: -f1)))

  local expected=$frame checks=ok first count part part_kml=part.kml
  for ((first = 0; first < links; first += big_links)); do
    count=$((links - first < big_links ? links - first : big_links))
    "$gen" 1407 "$count" "part.csv" "$first"
    part=$(convert_checked 1407 "$count" "part.csv" "$part_kml") || return 1
    expected=$((expected + part - frame + $(label_digits $((first + count))) \
      - $(label_digits "$first") - $(label_digits "$count")))
    if [ "$first" -eq 0 ] && ! cmp -s -n $((part - footer)) "$part_kml" "$kml"; then
      echo "the first $count placemarks differ from those of their own table" >&2
      checks=failed
    fi
    if [ $((first + count)) -eq "$links" ]; then
      # What follows the last label, to the end of the document.
      local window=$((part < 4096 ? part : 4096)) name after
      name=$(tail -c "$window" "$part_kml" | grep -abo "<name>#$count " | tail -n 1 | cut -d: -f1)
      after=$((window - name - ${#count} - 8))
      if ! cmp -s <(tail -c "$after" "$part_kml") <(tail -c "$after" "$kml") ||
        [ "$(tail -c $((after + ${#links} + 8)) "$kml" | head -c $((${#links} + 8)))" \
          != "<name>#$links " ]; then
        echo "the last placemark differs from that of its own table" >&2
        checks=failed
      fi
    fi
    rm -f "part.csv" "$part_kml"
  done
  rm -f "$kml"
  if [ "$size" -ne "$expected" ]; then
    echo "document of $size bytes, expected $expected" >&2
    checks=failed
  fi
  if [ "$size" -le "$huge_bytes" ]; then
    echo "document of $size bytes, not more than $huge_bytes" >&2
    checks=failed
  fi
  awk -v links="$links" -v inb="$in_bytes" -v outb="$size" -v t="$seconds" -v rss="$rss_kib" \
    -v bigLinks="$big_links" -v bigT="$big_seconds" -v checks="$checks" 'BEGIN {
      rss *= 1024
      printf "%d links: in %.1f MB, out %.1f MB (%.2f GiB), %.1f s, %.0f links/s, RSS %.1f MB,", \
        links, inb / 1e6, outb / 1e6, outb / 2^30, t, links / t, rss / 1e6
      printf " RSS/(in+out) %.2f, time per link against %d links %.2f; checks %s;", \
        rss / (inb + outb), bigLinks, (t / links) / (bigT / bigLinks), checks
      printf " RSS %.2f GB %s (<= 1.5)\n", rss / 1e9, rss <= 1.5e9 ? "ok" : "MISSED"
    }'
  [ "$checks" = ok ]
}

# Converts once to a KMZ archive a layout-1407 table whose document passes 4 GiB, so that its
# sizes need ZIP64 records, and checks the archive with Python's zipfile, which streams the
# entry, checks its CRC-32 and size, against the document that the same table gives through
# a pipe (never written to disk).
huge_kmz_check() {
  local big_links big_out
  read -r _ big_links _ big_out _ < <(awk -v n="$largest" '$1 == 1407 && $2 == n' "$results") ||
    true
  if [ -z "${big_links:-}" ]; then
    echo "no measured layout-1407 conversion to size it from" >&2
    return 1
  fi
  local zip64_bytes=$((9 << 29))
  local links=$((zip64_bytes * 102 * big_links / (100 * big_out) + 1))
  local csv=zip64.csv archive=zip64.kmz measured in_bytes seconds rss_kib
  "$gen" 1407 "$links" "$csv"
  in_bytes=$(stat -c %s "$csv")
  measured=$("$runner" --remove "$archive" 1 "$converter" -o "$archive" "$csv") || return 1
  read -r seconds rss_kib _ <<<"$measured"
  ln -sf /proc/self/fd/1 piped.kml
  local checks
  checks=$("$converter" -o piped.kml "$csv" | python3 -c '
import sys, zipfile, zlib
crc, size = 0, 0
for block in iter(lambda: sys.stdin.buffer.read(1 << 20), b""):
    crc, size = zlib.crc32(block, crc), size + len(block)
with zipfile.ZipFile(sys.argv[1]) as z:
    (info,) = z.infolist()
    read_crc, read_size = 0, 0
    with z.open(info) as entry:  # raises on a wrong CRC-32 at its end
        for block in iter(lambda: entry.read(1 << 20), b""):
            read_crc, read_size = zlib.crc32(block, read_crc), read_size + len(block)
problems = []
if info.filename != "doc.kml" or info.compress_type != zipfile.ZIP_DEFLATED:
    problems.append("entry %s, method %d" % (info.filename, info.compress_type))
if size <= 1 << 32:
    problems.append("document of %d bytes, not past 4 GiB" % size)
if (info.file_size, info.CRC) != (size, crc) or (read_size, read_crc) != (size, crc):
    problems.append("entry of %d bytes, CRC %08x; document %d, %08x" % (read_size, read_crc,
                    size, crc))
print("; ".join(problems) if problems else "ok %d %d" % (size, info.compress_size))
' "$archive" 2>&1) || checks="python3 failed: $checks"
  rm -f "$csv" "$archive" piped.kml
  if [[ "$checks" != ok\ * ]]; then
    echo "ZIP64 archive: $checks" >&2
    return 1
  fi
  local size compressed
  read -r _ size compressed <<<"$checks"
  awk -v links="$links" -v inb="$in_bytes" -v size="$size" -v comp="$compressed" \
    -v t="$seconds" -v rss="$rss_kib" 'BEGIN {
      rss *= 1024
      printf "%d links to KMZ: in %.1f MB, document %.1f MB (%.2f GiB), archive %.1f MB", \
        links, inb / 1e6, size / 1e6, size / 2^30, comp / 1e6
      printf " (%.3f), %.1f s, RSS %.1f MB, RSS/(in+document) %.2f; checks ok\n", \
        comp / size, t, rss / 1e6, rss / (inb + size)
    }'
}

if [ "$huge" = yes ]; then
  echo
  echo "== huge document (more than $huge_bytes bytes)"
  huge_check || failed=1
  echo
  echo "== huge KMZ archive (a document past 4 GiB)"
  huge_kmz_check || failed=1
fi

# Instructions of one whole run per link, every thread counted, and the functions that execute
# a twentieth of them or more, on the tables of both layouts and on one of layout 1407 whose
# coordinates carry five to seven decimals, the other shape of real exports. The targets are
# those of the KML runs; the finer table has that of its layout.
count_instructions() {
  local layout encoding csv=count.csv out total target
  for layout in 1407 1399 1407-fine; do
    "$gen" "$layout" "$count" "$csv"
    target=$([ "$layout" = 1399 ] && echo 1200 || echo 1000)
    for encoding in kml kmz; do
      out=count.$encoding
      rm -f "$out" callgrind.out
      valgrind --tool=callgrind --callgrind-out-file=callgrind.out "$converter" -o "$out" "$csv" \
        2>callgrind.log || { tail -n 3 callgrind.log >&2; return 1; }
      total=$(sed -n 's/^summary: //p' callgrind.out)
      awk -v layout="$layout" -v e="$encoding" -v total="$total" -v links="$count" \
        -v target="$target" 'BEGIN {
          printf "  %s %s: %.0f instructions per link", layout, e, total / links
          if (e == "kml") printf " %s (<= %d)", total / links <= target ? "ok" : "MISSED", target
          printf "\n"
        }'
      callgrind_annotate --inclusive=no callgrind.out 2>/dev/null |
        awk -v total="$total" -v links="$count" '
          /^-+$/ { rule++ }
          rule == 6 && $1 ~ /^[0-9,]+$/ {
            ir = $1; gsub(",", "", ir); ir += 0
            if (ir < total / 20) exit
            # "N (P%)  file:function(arguments) [object]": the function alone.
            name = $0; sub(/^ *[0-9,]+ \([^)]*\) +/, "", name)
            if (match(name, /^[^:]*:[^:]/)) name = substr(name, RLENGTH)
            sub(/\(.*$/, "", name)
            # A library without symbols: the address and the file name of the library.
            sub(/ \[.*\//, " (", name); sub(/\]$/, ")", name)
            printf "      %6.0f  %4.1f %%  %s\n", ir / links, 100 * ir / total, name
          }'
      # The finer table is converted nowhere else: its document is checked against the
      # baseline's here.
      if [ -n "$baseline" ] && [ "$encoding" = kml ]; then
        "$baseline" -o base.kml "$csv"
        if ! cmp -s "$out" base.kml; then
          echo "the document of $count links of layout $layout differs from the baseline's" >&2
          failed=1
        fi
        rm -f base.kml
      fi
      rm -f "$out" callgrind.out callgrind.log
    done
    rm -f "$csv"
  done
}

if [ "$count" -gt 0 ]; then
  echo
  echo "== instructions per link at $count links (callgrind, all threads; per link, share, function)"
  count_instructions || failed=1
fi

if [ "$micro" = yes ]; then
  echo
  echo "== micro-benchmarks"
  "$tools/trasomap_micro" --benchmark_min_time=0.2
fi
exit $failed
