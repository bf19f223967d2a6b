#!/bin/sh
# Runs the package reader fuzz target for a bounded time, starting from seed
# packages that the vrp tool builds. Arguments: vrp binary, fuzz binary,
# work directory, seconds.
set -eu
vrp=$1 fuzz=$2 work=$3 seconds=${4:-20}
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
exec "$fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$work/corpus" "$work/seeds"
