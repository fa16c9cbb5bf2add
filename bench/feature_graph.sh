#!/bin/sh
# Lays out a workspace whose configuration asks for one local Feature that pulls in a graph of
# them through dependsOn, for timing `features resolve-dependencies` on long graphs.
#
# Usage: bench/feature_graph.sh chain|fanout COUNT FOLDER
#   chain:  f0 depends on f1, f1 on f2, ..., the last on nothing.
#   fanout: each fi depends on the next two (f(i+1) and f(i+2)) where they exist.
# Then: davuriderivo features resolve-dependencies --workspace-folder FOLDER
set -eu

shape=${1:?chain or fanout}
count=${2:?count}
folder=${3:?folder}
case $shape in chain) span=1 ;; fanout) span=2 ;; *) echo "unknown shape: $shape" >&2; exit 2 ;; esac
case $count in '' | *[!0-9]*) echo "count must be a number: $count" >&2; exit 2 ;; esac

mkdir -p "$folder/.davuriderivo"
printf '{"image": "none", "features": {"./f0": {}}}\n' >"$folder/.davuriderivo/davuriderivo.json"
i=0
while [ "$i" -lt "$count" ]; do
  mkdir -p "$folder/.davuriderivo/f$i"
  depends=
  j=1
  while [ "$j" -le "$span" ]; do
    next=$((i + j))
    if [ "$next" -lt "$count" ]; then depends="$depends${depends:+, }\"./f$next\": {}"; fi
    j=$((j + 1))
  done
  printf '{"id": "f%d", "version": "1.0.0", "dependsOn": {%s}}\n' "$i" "$depends" \
    >"$folder/.davuriderivo/f$i/davuriderivo-feature.json"
  i=$((i + 1))
done
