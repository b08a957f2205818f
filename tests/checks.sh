# shellcheck shell=bash
# The report of the checks of a test script: "ok - WHAT" or "not ok - WHAT" for each, and $failed
# set once one has failed.
failed=0

# Reports the check WHAT by the status STATUS of what it ran (0: passed).
check() {
    if [ "$2" = 0 ]; then
        echo "ok - $1"
    else
        echo "not ok - $1"
        failed=1
    fi
}
