#!/usr/bin/env bash
# The plug-in's layers use only the layers below them (docs/architecture.md):
#   common <- rpc <- nfs3, nfs41 <- plugin
# Fails, naming each offending line, when a file of a layer includes a
# header of a layer above it or beside it (nfs3 and nfs41 know nothing of
# each other), or a plug-in header (pluginInt, plugin/..., session*,
# primitives*).
#   check_layers.sh [SOURCE_DIR]
set -u
top=${1:-$(dirname "$0")/..}
cd "$top" || exit 2

# What each layer may not include: the folders whose headers it must not name.
declare -A above=(
  [common]="rpc nfs3 nfs41 plugin"
  [rpc]="nfs3 nfs41 plugin"
  [nfs3]="nfs41 plugin"
  [nfs41]="nfs3 plugin"
)
plugin_pattern='^(pluginInt|plugin/|session|primitives)'

bad=0
for layer in common rpc nfs3 nfs41; do
  [ -d "$layer" ] || continue
  forbidden=()
  for dir in ${above[$layer]}; do
    [ -d "$dir" ] || continue
    while IFS= read -r h; do forbidden+=("$(basename "$h")"); done \
      < <(find "$dir" -maxdepth 1 -name '*.h')
  done
  while IFS= read -r file; do
    while IFS= read -r hit; do
      line=${hit%%:*}
      name=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${hit#*:}")
      why=""
      if [[ $name =~ $plugin_pattern ]]; then
        why="a plug-in header"
      else
        for f in "${forbidden[@]}"; do
          [ "$(basename "$name")" = "$f" ] && why="a header of a higher or sibling layer" && break
        done
      fi
      if [ -n "$why" ]; then
        echo "$file:$line: includes \"$name\", $why (the $layer layer uses only those below it)"
        bad=1
      fi
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
  done < <(find "$layer" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort)
done
[ "$bad" = 0 ] && echo "layers: no include runs upwards"
exit "$bad"
