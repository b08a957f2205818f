#!/usr/bin/env bash
# Checks that the folders of src/ include only downward: each layer only itself and the layers
# below it (cli > world > run > image > system), so that no layer reaches up.
# Usage: layers.sh SRC
set -u
src=$1
declare -A below=(
    [system]='system'
    [image]='image system'
    [run]='run image system'
    [world]='world run image system'
    [cli]='cli world run image system'
)
failed=0
while IFS= read -r file; do
    layer=${file#"$src"/}
    layer=${layer%%/*}
    if [ -z "${below[$layer]+set}" ]; then
        echo "not ok - $file is in no layer"
        failed=1
        continue
    fi
    while IFS= read -r included; do
        if [[ " ${below[$layer]} " != *" ${included%%/*} "* ]]; then
            echo "not ok - ${file#"$src"/} ($layer) includes $included"
            failed=1
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -name '*.[ch]pp' | sort)
[ "$failed" -eq 0 ] && echo "ok - every include of $src runs downward"
exit "$failed"
