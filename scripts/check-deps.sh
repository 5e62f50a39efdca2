#!/usr/bin/env bash
# The library's dependency check: reads the undefined symbols of every
# library object (nm -u), finds the module that defines each, and fails on
# any use of a module that the list below does not allow, and on any loop
# between the library's folders (a folder that uses another is never used by
# it). The arrows point downward only; the one way up is
# runtime/cycle_hooks.h, whose names the modules of runtime/ may use whatever
# module defines them. Modules are named by their path below lib/.
#
# Usage: scripts/check-deps.sh [build dir]   (default build/native; it must
# have been built). Objects are read from the build dir's korvel1_objects;
# NM names another nm (i686-w64-mingw32-nm for the win32 build).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/native}
objects="$build/CMakeFiles/korvel1_objects.dir"
hooks=lib/runtime/cycle_hooks.h
nm_tool=${NM:-nm}

# module: the modules it may use, from the bottom of the library up. A
# module that is not listed may use nothing. A platform module stands for
# its backend of the build: platform/files for files_posix or files_win32.
allowed_edges='
platform/platform_common:
platform/platform: platform/platform_common
platform/files:
runtime/cycle_state: platform/platform_common platform/platform
runtime/host_sync: platform/platform_common platform/platform runtime/cycle_state
logs/log_rings: runtime/cycle_state runtime/host_sync
logs/logger_block: logs/log_rings
iec/standard_blocks: runtime/cycle_state
iec/korvel1_program: iec/standard_blocks
iec/res0: iec/korvel1_program
iec/config0: iec/res0
python/request_queue: runtime/host_sync runtime/cycle_state
python/python_blocks: python/request_queue iec/standard_blocks
retain/retain_saver: platform/platform
retain/retain_store: platform/files retain/retain_saver runtime/cycle_state logs/log_rings
debugger/variable_table: iec/res0 retain/retain_store
debugger/debug_publish: debugger/variable_table iec/res0 runtime/host_sync logs/log_rings retain/retain_store
runtime/cycle_stats:
runtime/cycle: platform/platform_common platform/platform runtime/cycle_state runtime/host_sync runtime/cycle_stats
runtime/tick_alignment: runtime/cycle runtime/cycle_state
runtime/simulation: platform/platform_common platform/platform runtime/cycle runtime/cycle_state
'

[[ -d "$objects" ]] || { echo "check-deps: no objects in $objects (build first)"; exit 1; }

# The module of an object: its source path below lib/ without .cpp; a
# platform backend under the name of its contract. Objects of sources that no
# longer exist (left behind in the build dir by a move) are not the library's.
module_of() {
  local source=${1#"$objects"/}
  source=${source%.o}
  source=${source%.obj}
  [[ -f "$source" && "$source" == lib/* ]] || return 1
  source=${source#lib/}
  source=${source%.cpp}
  case $source in
    platform/*_posix) echo "${source%_posix}" ;;
    platform/*_win32) echo "${source%_win32}" ;;
    *) echo "$source" ;;
  esac
}

declare -A defined_in allowed
while IFS= read -r line; do
  [[ -n "$line" ]] || continue
  allowed[${line%%:*}]=" ${line#*:} "
done <<<"$allowed_edges"

mapfile -t door < <(sed -n 's/^using ::\([A-Za-z0-9_]*\);.*/\1/p' "$hooks")
[[ ${#door[@]} -gt 0 ]] || { echo "check-deps: no names found in $hooks"; exit 1; }
declare -A in_door
for name in "${door[@]}"; do in_door[$name]=1; done

mapfile -t object_files < <(find "$objects" -name '*.o' -o -name '*.obj' | sort)
declare -A module_file
for object in "${object_files[@]}"; do
  module=$(module_of "$object") || continue
  module_file[$module]=$object
  while read -r symbol; do
    defined_in[$symbol]=$module
  done < <("$nm_tool" --defined-only -g "$object" | awk 'NF == 3 {print $3}')
done

status=0
edges=0
folder_edges=()
for module in $(printf '%s\n' "${!module_file[@]}" | sort); do
  [[ -v "allowed[$module]" ]] || { echo "check-deps: $module is not in the list of modules"; status=1; }
  while read -r symbol; do
    target=${defined_in[$symbol]:-}
    [[ -n "$target" && "$target" != "$module" ]] || continue
    edges=$((edges + 1))
    # The hook header names the upward uses of the runtime; C names match
    # as they are, and on targets that decorate them with a leading _.
    plain=${symbol#_}
    if [[ "$module" == runtime/* ]] && { [[ -v "in_door[$symbol]" ]] || [[ -v "in_door[$plain]" ]]; }; then
      continue
    fi
    [[ "${module%%/*}" != "${target%%/*}" ]] && folder_edges+=("${module%%/*} ${target%%/*}")
    [[ "${allowed[$module]:-}" == *" $target "* ]] && continue
    echo "check-deps: $module uses $(echo "$symbol" | c++filt) of $target, which it may not"
    status=1
  done < <("$nm_tool" -u "${module_file[$module]}" | awk '{print $NF}')
done
# The folders in an order where each uses only those after it; tsort names
# the folders of a loop when there is none.
loops=$(mktemp)
trap 'rm -f "$loops"' EXIT
folder_order=$(printf '%s\n' "${folder_edges[@]}" | sort -u | tsort 2>"$loops" | tr '\n' ' ') || true
if [[ -s "$loops" ]]; then
  echo "check-deps: the folders use each other in a loop:"
  sed -n 's/^tsort: /  /p' "$loops" | grep -v 'input contains a loop' || true
  status=1
fi
if [[ $status -eq 0 ]]; then
  echo "check-deps: ${#module_file[@]} modules, $edges uses between them, all allowed"
  echo "check-deps: folders, each using only those after it: ${folder_order% }"
fi
exit $status
