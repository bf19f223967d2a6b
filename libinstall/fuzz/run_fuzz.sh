#!/bin/sh
# Runs the package reader fuzz target for a bounded time, starting from seed
# packages that the vrp tool builds. Arguments: vrp binary, fuzz binary,
# work directory, seconds (0: no limit), then any further libFuzzer options.
set -eu
vrp=$1 fuzz=$2 work=$3 seconds=${4:-20}
shift 3
[ $# -gt 0 ] && shift
rm -rf "$work"
mkdir -p "$work/tree/etc/deep" "$work/tree/bin" "$work/seeds" "$work/corpus"
echo "x=1" >"$work/tree/etc/conf"
printf 'data' >"$work/tree/etc/deep/$(printf 'n%.0s' $(seq 1 120))"
ln -s conf "$work/tree/etc/link"
ln -s "/$(printf 't%.0s' $(seq 1 150))" "$work/tree/bin/longlink"
printf 'name: seed\nversion: 1\ndescription: fuzz seed\ndepends: a b\n' >"$work/meta"
"$vrp" build "$work/tree" "$work/meta" -o "$work/seeds/full.vrp"
mkdir "$work/empty"
"$vrp" build "$work/empty" "$work/meta" -o "$work/seeds/empty.vrp"
# An odd last byte asks the target to install the rest into its sandbox
# (which sets every checksum right first): the packages built above, and
# hostile ones whose mutations probe the edges of the name checks.
{ cat "$work/seeds/full.vrp"; printf '\001'; } >"$work/seeds/install"
python3 - "$work/seeds" <<'PY'
import io, sys, tarfile
cases = {
    "dotdot": [("file", "../evil")],
    "absolute": [("file", "/tmp/evil")],
    "middle": [("dir", "a"), ("file", "a/../../evil")],
    "linkout": [("link", "l", "../.."), ("file", "l/evil")],
    "abslink": [("link", "l", "/"), ("file", "l/tmp/evil")],
    "hardlink": [("hard", "h", "etc/passwd")],
}
for name, entries in cases.items():
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        meta = b"vrp-format: 1\nname: " + name.encode() + b"\n"
        info = tarfile.TarInfo(".VRPINFO"); info.size = len(meta); t.addfile(info, io.BytesIO(meta))
        for kind, path, *target in entries:
            info = tarfile.TarInfo(path)
            if kind == "dir": info.type = tarfile.DIRTYPE
            if kind == "link": info.type, info.linkname = tarfile.SYMTYPE, target[0]
            if kind == "hard": info.type, info.linkname = tarfile.LNKTYPE, target[0]
            data = b"evil" if kind == "file" else b""
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    open(f"{sys.argv[1]}/hostile-{name}", "wb").write(buf.getvalue() + b"\x01")
PY
exec "$fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$(dirname "$0")/vrp.dict" "$@" \
  "$work/corpus" "$work/seeds"
