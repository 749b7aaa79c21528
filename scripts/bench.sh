#!/usr/bin/env bash
# Measures the updater side by side with what a person would use instead, on the same data in
# the same run, and prints one table, as the README shows it: the updater's figure, the
# reference's (medians of paired runs), the ratio of the two medians and the spread of the ratios
# taken pair by pair. Not a test: nothing here passes or fails.
#   sudo bash scripts/bench.sh            (BENCH_RUNS=N for N paired runs, default 7, at least 5;
#                                          BUILD_JOBS=N builds with N jobs, default: one per processor)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
runs=${BENCH_RUNS:-7}
[[ $runs =~ ^[0-9]+$ ]] || { echo "bench: BENCH_RUNS must be a number, not [$runs]" >&2; exit 2; }
((runs >= 5)) || runs=5
jobs=${BUILD_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "bench: BUILD_JOBS must be a positive number, not [$jobs]" >&2; exit 2; }

if [[ $(id -u) != 0 ]]; then
    echo "bench: needs root (the appliance sandbox)" >&2
    exit 77
fi
bash scripts/install-deps.sh >/dev/null
extra=()
command -v flashcp >/dev/null || extra+=(mtd-utils)
[[ -x /usr/bin/time ]] || extra+=(time)
command -v strace >/dev/null || extra+=(strace)
if ((${#extra[@]})); then
    echo "installing: ${extra[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${extra[@]}" >/dev/null
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" >/dev/null

bin=$repo/build/default
run=$bin/testing/appliance-run
work=$(mktemp -d "$bin/bench.XXXXXX")
serve_pid=
cleanup() {
    if [[ -n $serve_pid ]]; then
        kill "$serve_pid" 2>/dev/null || true
        wait "$serve_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# median of the numbers on standard input
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# row LABEL FILE UNIT: FILE holds "product reference" per paired run; prints one row of the
# table: both medians, the ratio of the medians (so it points the way they do), and the smallest
# and largest of the ratios taken pair by pair (the spread)
row() {
    local label=$1 file=$2 unit=$3 p r q lo hi
    p=$(awk '{print $1}' "$file" | median)
    r=$(awk '{print $2}' "$file" | median)
    q=$(awk -v p="$p" -v r="$r" 'BEGIN {print (r > 0 ? p / r : 0)}')
    lo=$(awk '$2 > 0 {print $1 / $2}' "$file" | sort -g | head -1)
    hi=$(awk '$2 > 0 {print $1 / $2}' "$file" | sort -g | tail -1)
    printf '| %s | %.1f %s | %.1f %s | %.2fx | %.2f-%.2f |\n' "$label" "$p" "$unit" "$r" "$unit" "$q" "$lo" "$hi"
}

# The appliance's flash with one partition of 1 MiB (vendor), one of 8 MiB (rd.gz) and one of
# 16 MiB (RedBoot Config, only a name here) besides the layout's largest, zImage (2 MiB).
# The emulated flash and the programs timed on it share one CPU: each request is a round trip to
# the emulator's thread, and a wake-up on another CPU costs more than the request itself and
# varies several-fold from run to run, which would drown what is measured.
cpu=$(taskset -cp $$ | sed 's/.*: //; s/[,-].*//')
"$bin/testing/flash-serve" --resize rd.gz=0x800000 --resize vendor=0x100000 --resize "RedBoot Config=0x1000000" \
    >"$work/serve.out" 2>&1 &
serve_pid=$!
for _ in $(seq 50); do
    [[ -s $work/serve.out ]] && break
    sleep 0.1
done
flash=$(head -1 "$work/serve.out")
[[ -e $flash/mtd5 ]] || { echo "bench: flash-serve did not start: $(cat "$work/serve.out")" >&2; exit 1; }
binds=()
for i in 0 1 2 3 4 5; do binds+=(--bind "$flash/mtd$i:/dev/mtd$i"); done

# 1. Flash write: the updater's write path, flashcp and the floor (dd in and out), in turn. Three
# images fill their partitions; two are smaller than theirs, where the updater erases the whole
# partition and flashcp only the blocks the image takes.
head -c $((1 << 20)) /dev/urandom >"$work/vendor"
head -c $((2 << 20)) /dev/urandom >"$work/zImage"
head -c $((8 << 20)) /dev/urandom >"$work/rd.bin"
head -c $((1 << 20)) /dev/urandom >"$work/small"
cat >"$work/flash.sh" <<EOF
set -e
ms() { echo "\$1 \$2" | awk '{printf "%.3f", (\$2 - \$1) * 1000}'; }
# key:partition:device:image
for part in v1:vendor:3:vendor z2:zImage:1:zImage r8:rd.gz:2:rd.bin z1:zImage:1:small c1:RedBoot\ Config:4:small; do
    IFS=: read -r key name dev file <<<"\$part"
    size=\$(stat -c %s "$work/\$file")
    for i in \$(seq 0 $runs); do
        # the updater and flashcp take turns at going first, so neither always meets the
        # device and the caches as the other left them
        updater() {
            t0=\$EPOCHREALTIME
            $bin/testing/flash-write "\$name" "$work/\$file"
            product=\$(ms \$t0 \$EPOCHREALTIME)
        }
        flashcp_() {
            t0=\$EPOCHREALTIME
            flashcp "$work/\$file" /dev/mtd\$dev
            reference=\$(ms \$t0 \$EPOCHREALTIME)
        }
        if ((i % 2)); then updater; flashcp_; else flashcp_; updater; fi
        t0=\$EPOCHREALTIME
        dd if="$work/\$file" of=/dev/mtd\$dev bs=1M status=none
        dd if=/dev/mtd\$dev of=/dev/null bs=1M count=\$size iflag=count_bytes status=none
        floor=\$(ms \$t0 \$EPOCHREALTIME)
        # the same copy in the write path's fixed request sizes (16 KB written, 8 KB compared):
        # each request is one round trip to the emulated device
        t0=\$EPOCHREALTIME
        dd if="$work/\$file" of=/dev/mtd\$dev bs=16k status=none
        dd if=/dev/mtd\$dev of=/dev/null bs=8k count=\$size iflag=count_bytes status=none
        fixed=\$(ms \$t0 \$EPOCHREALTIME)
        # the first round warms up
        ((i == 0)) || echo "\$key \$product \$reference \$floor \$fixed"
    done
done
EOF
taskset -a -cp "$cpu" "$serve_pid" >/dev/null
taskset -c "$cpu" "$run" --temp-root "${binds[@]}" -- /bin/bash "$work/flash.sh" >"$work/flash.out"

# 2. updater -a on a recover patch of 200 files (200 MiB) against the plainest shell loop running the
# same cksum over them, in turn.
patch=$work/recover/.vexa/patch
mkdir -p "$patch"
for i in $(seq -w 1 200); do
    head -c $((1 << 20)) /dev/urandom >"$patch/file$i"
done
(
    cd "$patch"
    for f in file*; do
        # offset 0: the position is the size, the sum that of the first four bytes
        read -r crc size _ < <("$bin/testing/cksum-standin" -o 3 "$f")
        sum=$(od -An -tu1 -N4 "$f" | awk '{print $1 + $2 + $3 + $4}')
        echo "$crc $size $f $size $sum"
    done >checksum.vexa
)
cat >"$work/recover.sh" <<EOF
set -e
ms() { echo "\$1 \$2" | awk '{printf "%.3f", (\$2 - \$1) * 1000}'; }
updater_() {
    t0=\$EPOCHREALTIME
    $bin/updater/updater -a /mnt >/dev/null
    product=\$(ms \$t0 \$EPOCHREALTIME)
}
loop() {
    t0=\$EPOCHREALTIME
    sh -c 'for f in /mnt/.vexa/patch/file*; do cksum -o 3 "\$f"; done >/dev/null'
    reference=\$(ms \$t0 \$EPOCHREALTIME)
}
for i in \$(seq 0 $runs); do
    # as in the flash rows, each goes first in every other pair
    if ((i % 2)); then updater_; loop; else loop; updater_; fi
    ((i == 0)) || echo "\$product \$reference"
done
EOF
# the root given to -a must be short: the recover patch is seen at /mnt
"$run" --temp-root --bind "$bin/testing/cksum-standin:/usr/bin/cksum" --bind "$work/recover:/mnt" -- \
    /bin/bash "$work/recover.sh" >"$work/recover.out"

# 3. Peak resident memory of a whole "updater -g" with a 1 MiB and with an 8 MiB image.
peak() {
    local size=$1 root=$work/root-g
    rm -rf "$root" "$root.work"
    mkdir -p "$root/etc.defaults" "$root/volume1/upd@te"
    printf 'majorversion="6"\nminorversion="2"\nbuildphase="0"\nbuildnumber="25556"\nproductversion="6.2"\n' \
        >"$root/etc.defaults/VERSION"
    printf 'unique="vexa_alpine_vx1618+"\nsupport_emmc_boot="no"\n' >"$root/etc.defaults/vexainfo.conf"
    head -c "$size" "$work/rd.bin" >"$root/volume1/upd@te/rd.bin"
    cp "$bin/updater/updater" "$root/volume1/upd@te/updater"
    "$run" --root "$root" --syslog "$work/syslog-g.txt" --tmpfs /volume1:64M --syscall405 ok "${binds[@]}" -- \
        /usr/bin/time -f %M -o /tmp/peak /volume1/upd@te/updater -g >/dev/null 2>&1 ||
        { echo "bench: updater -g failed" >&2; exit 1; }
    cat "$root/tmp/peak"
}
for i in $(seq "$runs"); do
    echo "$(peak $((8 << 20))) $(peak $((1 << 20)))"
done >"$work/peak.out"

# 4. The demonstration upgrade, and the time its processes spent asleep.
for i in $(seq 0 "$runs"); do
    t0=$EPOCHREALTIME
    "$bin/testing/demo-upgrade" >/dev/null
    t1=$EPOCHREALTIME
    ((i == 0)) || echo "$t0 $t1" | awk '{printf "%.3f\n", $2 - $1}'
done >"$work/demo.out"
strace -f -qq -T -e trace=execve,nanosleep,clock_nanosleep,rt_sigtimedwait,restart_syscall \
    -o "$work/demo.strace" "$bin/testing/demo-upgrade" >/dev/null
# only the updater's own processes: the sandbox and the emulator wait for them
asleep=$(grep -E '(nanosleep|rt_sigtimedwait|restart_syscall)(\(| resumed)' "$work/demo.strace" |
    awk -v pids="$(grep -E 'execve\("[^"]*/updater"' "$work/demo.strace" | awk '{print $1}' | sort -u | tr '\n' ' ')" '
        BEGIN {n = split(pids, p, " "); for (i = 1; i <= n; ++i) own[p[i]] = 1}
        own[$1] && match($0, /<[0-9.]+>$/) {s += substr($0, RSTART + 1, RLENGTH - 2)}
        END {printf "%.3f", s}')

# The table as the README shows it.
echo "medians of $runs paired runs; ratio: the first median over the second; spread: the smallest and largest"
echo "of the ratios taken pair by pair. flash-write is testing/flash-write: the updater's write step alone."
echo
echo "| row | flash-write / updater | reference | ratio | spread |"
echo "|---|---|---|---|---|"
for name in "v1:1 MiB image, 1 MiB partition" "z2:2 MiB image, 2 MiB partition" "r8:8 MiB image, 8 MiB partition" \
    "z1:1 MiB image, 2 MiB partition" "c1:1 MiB image, 16 MiB partition"; do
    awk -v n="${name%%:*}" '$1 == n {print $2, $3}' "$work/flash.out" >"$work/r1"
    row "${name#*:} vs flashcp" "$work/r1" ms
    awk -v n="${name%%:*}" '$1 == n {print $2, $4}' "$work/flash.out" >"$work/r1"
    row "${name#*:} vs floor (dd in, out)" "$work/r1" ms
    awk -v n="${name%%:*}" '$1 == n {print $2, $5}' "$work/flash.out" >"$work/r1"
    row "${name#*:} vs dd 16 KB in, 8 KB out" "$work/r1" ms
done
row "updater -a, 200 files / 200 MiB vs sh loop of cksum" "$work/recover.out" ms
awk '{print $1 / 1024, $2 / 1024}' "$work/peak.out" >"$work/r3"
row "peak RSS updater -g, 8 MiB image vs 1 MiB image" "$work/r3" MB
echo
demo=$(median <"$work/demo.out")
printf 'The demonstration upgrade took %.2f s (median), the updater asleep in it %.0f ms (%.0f%%).\n' "$demo" \
    "$(awk -v a="$asleep" 'BEGIN {print 1000 * a}')" "$(awk -v a="$asleep" -v d="$demo" 'BEGIN {print 100 * a / d}')"
