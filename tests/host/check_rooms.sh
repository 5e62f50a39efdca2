#!/bin/sh
# The host's rooms use only the rooms below them: every #include "ROOM/..."
# of a file in host/FROM/ must be an edge listed here. Usage: check_rooms.sh HOST_DIR
set -eu
host=$1

allowed() { # FROM TO
  case "$1:$2" in
    cli:driver | cli:output | cli:collection | cli:values | cli:os | cli:modbus | cli:web | cli:mqtt | cli:opcua) return 0 ;;
    output:driver | output:collection | output:values | output:os) return 0 ;;
    modbus:driver | modbus:collection | modbus:values | modbus:os) return 0 ;;
    web:driver | web:collection | web:values | web:os) return 0 ;;
    mqtt:driver | mqtt:collection | mqtt:values) return 0 ;;
    # The OPC UA server says values and roles in the web monitor's JSON forms.
    opcua:driver | opcua:collection | opcua:values | opcua:os | opcua:web) return 0 ;;
    driver:collection | driver:values | driver:os) return 0 ;;
    collection:values | collection:os) return 0 ;;
    values:os) return 0 ;;
  esac
  return 1
}

rooms=$(cd "$host" && ls -d */ | tr -d /)
failed=0
for from in $rooms; do
  for file in "$host/$from"/*.cpp "$host/$from"/*.h; do
    [ -e "$file" ] || continue
    for to in $(sed -n 's|^#include "\([a-z_]*\)/.*|\1|p' "$file" | sort -u); do
      [ "$to" = "$from" ] && continue
      echo "$rooms" | grep -qx "$to" || continue # not a room: the library's header folders
      if ! allowed "$from" "$to"; then
        echo "$file: $from/ may not use $to/"
        failed=1
      fi
    done
  done
done
[ "$failed" = 0 ] && echo "host rooms: every include goes downward"
exit "$failed"
