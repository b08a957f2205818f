#!/usr/bin/env bash
# The image check against an independent judge, srecord's srec_cat: over a corpus of valid and
# broken images made from hexgen's, both must give the same verdict, and in each kind of case where
# they are meant to differ (the table below) each must give its own.
# Usage: srec_agree.sh SREC_CAT HEXGEN CHECKER [ARG...]
#   The checker runs as CHECKER ARG... with the image in place of an ARG that is {} (after the last
#   ARG when none is), and exits 0 for a valid image and 3 for a refused one (check_only, or
#   hexsend --check).
set -u
srec_cat=$1 hexgen=$2
shift 2
checker=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0 failed=0
fail() {
    echo "not ok - $*"
    failed=$((failed + 1))
}

# The checker's verdict on a file: valid or refused (anything else is reported and fails).
ours() {
    local args=() arg placed=false status
    for arg in "${checker[@]}"; do
        if [ "$arg" = "{}" ]; then
            args+=("$1")
            placed=true
        else
            args+=("$arg")
        fi
    done
    $placed || args+=("$1")
    "${args[@]}" >"$work/out" 2>&1
    status=$?
    case $status in
    0) echo valid ;;
    3) echo refused ;;
    *) echo "status $status: $(head -c 200 "$work/out")" ;;
    esac
}

# srec_cat's verdict, judging the records alone: the order and overlaps of the addresses are
# turned off (the check does not look at addresses), and any other warning (no end record, a line
# it skips as garbage, an empty data record) counts as a refusal, like an error.
theirs() {
    local out
    if out=$("$srec_cat" -disable-sequence-warnings "$1" -Intel -redundant-bytes=ignore \
        -contradictory-bytes=ignore -o /dev/null 2>&1) && [[ $out != *warning* ]]; then
        echo valid
    else
        echo refused
    fi
}

# srec_cat as it is run by default: overlapping data with different values is an error.
theirs_by_default() {
    if "$srec_cat" "$1" -Intel -o /dev/null >/dev/null 2>&1; then echo valid; else echo refused; fi
}

# A record of COUNT ADDRESS TYPE DATA (hexadecimal digits), its checksum off by OFF (0).
record() {
    local digits=$1$2$3$4 sum=0 i
    for ((i = 0; i < ${#digits}; i += 2)); do
        sum=$((sum + 16#${digits:i:2}))
    done
    printf ':%s%02X' "$digits" $(((256 - sum % 256 + ${5:-0}) % 256))
}

# The line with its checksum made right again (its digits after the start code, but the last two).
resum() { record "${1:1:${#1}-3}" "" "" ""; }

# Writes TEXT (printf's escapes) into the corpus as NAME.hex.
put() { printf "$2" >"$work/$1.hex"; }
# Writes the lines of hexgen's image given (standard input) into the corpus as NAME.hex.
keep() { cat >"$work/$1.hex"; }

# The same verdict from both judges, and the one expected when given.
agree() {
    local name=$1 expected=${2:-} a b
    a=$(ours "$work/$name.hex")
    b=$(theirs "$work/$name.hex")
    if [ "$a" != "$b" ]; then
        fail "$name: the check says $a, srec_cat says $b"
    elif [ -n "$expected" ] && [ "$a" != "$expected" ]; then
        fail "$name: both say $a, expected $expected"
    else
        passed=$((passed + 1))
    fi
}

data=$(record 04 0010 00 01020304)
end=:00000001FF

# 1. Valid images, and their plain variants.
"$hexgen" --records 40 | keep valid
"$hexgen" --mixed --records 300 | keep mixed
"$hexgen" --data-bytes 255 --records 20 | keep longest-records
"$hexgen" --records 40 --crlf | keep crlf
"$hexgen" --mixed --records 40 | tr A-F a-f | keep lower-case
"$hexgen" --records 5 | head -c -1 | keep no-final-line-end
"$hexgen" --records 5 | sed 's/^/\n/' | keep empty-lines
sed '3p' "$work/valid.hex" | keep repeated-record
for name in valid mixed longest-records crlf lower-case no-final-line-end empty-lines \
    repeated-record; do
    agree "$name" valid
done

# 2. Broken images, both refuse: one rule broken at a time.
mapfile -t lines <"$work/valid.hex"
last=$((${#lines[@]} - 1))
# The image with line N replaced by TEXT.
with_line() {
    local i
    for ((i = 0; i <= last; i++)); do
        if [ "$i" -eq "$1" ]; then printf '%s\n' "$2"; else printf '%s\n' "${lines[i]}"; fi
    done
}
line=${lines[5]}
with_line 5 "${line:0:${#line}-2}$(printf %02X $(((16#${line: -2} + 1) % 256)))" | keep bad-checksum
with_line 5 "$(resum "${line:0:7}06${line:9}")" | keep type-06
with_line 5 "$(resum "${line:0:7}FF${line:9}")" | keep type-FF
with_line 5 "$(resum "${line:0:7}02${line:9}")" | keep type-02-with-16-bytes
with_line 5 "$(resum "${line:0:7}04${line:9}")" | keep type-04-with-16-bytes
with_line 5 "$(record 02 0000 03 0000)" | keep type-03-with-2-bytes
with_line 5 "$(record 02 0000 05 0000)" | keep type-05-with-2-bytes
with_line "$last" "$(record 01 0000 01 00)" | keep end-record-with-data
with_line 5 "$(resum ":11${line:3}")" | keep count-too-high
with_line 5 "$(resum ":0F${line:3}")" | keep count-too-low
with_line 5 "${line}00" | keep two-digits-more
with_line 5 "${line:0:${#line}-2}" | keep two-digits-fewer
with_line 5 "${line:0:${#line}-1}" | keep one-digit-fewer
with_line 5 ":" | keep start-code-alone
with_line 5 "${line:1}" | keep no-start-code
with_line 5 "hello" | keep stray-text
with_line 5 "${line:0:9}G${line:10}" | keep not-a-digit
with_line 5 "${line:0:9}$(printf '\xe9')${line:10}" | keep byte-above-7F
with_line 5 ":10$(printf 'A%.0s' {1..600})" | keep too-long
{ printf '\xef\xbb\xbf'; cat "$work/valid.hex"; } | keep byte-order-mark
head -n -1 "$work/valid.hex" | keep no-end-record
put NUL-line "$data\n\x00\n$end\n"
put NUL-in-a-record "${data:0:5}\x00${data:5}\n$end\n"
: >"$work/empty.hex"
for name in bad-checksum type-06 type-FF type-02-with-16-bytes type-04-with-16-bytes \
    type-03-with-2-bytes type-05-with-2-bytes end-record-with-data count-too-high count-too-low \
    two-digits-more two-digits-fewer one-digit-fewer start-code-alone no-start-code stray-text \
    not-a-digit byte-above-7F too-long byte-order-mark no-end-record NUL-line NUL-in-a-record \
    empty; do
    agree "$name" refused
done

# 3. Mutations, whatever the verdict: every 7th character of a small image replaced by each of a
# few characters (no white space: see the table below), and the image cut after
# every 7th character.
image=$(head -n 16 "$work/valid.hex")$'\n'$end$'\n'
count=0
for ((at = 0; at < ${#image}; at += 7)); do
    [ "${image:at:1}" != $'\n' ] || continue
    for replacement in 0 F a G : '~'; do
        name=flip-$at-$(printf %d "'$replacement")
        printf '%s' "${image:0:at}$replacement${image:at+1}" | keep "$name"
        agree "$name"
        count=$((count + 1))
    done
done
for ((size = 0; size < ${#image}; size += 7)); do
    printf '%s' "${image:0:size}" | keep "cut-$size"
    agree "cut-$size"
    count=$((count + 1))
done
echo "ok - $count mutations"

# 4. Where the two are meant to differ, and why. Each row: the check's verdict, srec_cat's, the
# name, the image (printf's escapes).
differ() {
    local a b judge=${5:-theirs}
    put "$3" "$4"
    a=$(ours "$work/$3.hex")
    b=$("$judge" "$work/$3.hex")
    if [ "$a" = "$1" ] && [ "$b" = "$2" ]; then
        passed=$((passed + 1))
    else
        fail "$3: the check says $a (expected $1), srec_cat says $b (expected $2)"
    fi
}
# The chunking drops white space and sends each run of other characters as a record of its own
# line: these reach the board as clean records. srec_cat wants one record a line, alone on it.
differ valid refused blanks-before-a-record "  $data\n$end\n"
differ valid refused blanks-after-a-record "$data \t\n$end\n"
differ valid refused line-of-blanks "$data\n   \n$end\n"
differ valid refused two-records-on-a-line "$data $data\n$end\n"
differ valid refused lone-CR-line-ends "$data\r$data\r$end\r"
differ valid refused CR-CR-LF-line-ends "$data\r\r\n$end\r\r\n"
differ valid refused form-feed-and-vertical-tab "$data\n\f\n\v\n$end\n"
# srec_cat stops reading at the first end record. The check holds to "exactly one end record and
# nothing but white space after it": more than that is the sign of images put together or of a
# damaged file, even though the chunking never sends what follows the end record.
differ refused valid data-after-the-end-record "$data\n$end\n$data\n"
differ refused valid two-end-records "$data\n$end\n$end\n"
differ refused valid text-after-the-end-record "$data\n$end\nhello\n"
differ refused valid Ctrl-Z-after-the-end-record "$data\r\n$end\r\n\x1a"
# srec_cat refuses an image without data; an end record alone breaks none of the record rules.
differ valid refused only-an-end-record "$end\n"
differ valid refused no-data-record "$(record 02 0000 04 0000)\n$end\n"
# srec_cat warns about a data record of no byte; the rules allow any count in a data record.
differ valid refused empty-data-record "$(record 00 0000 00 "")\n$data\n$end\n"
# srec_cat wants the address field of the address records to be 0000; the rules say nothing of it.
differ valid refused address-in-type-02 "$(record 02 1234 02 1000)\n$data\n$end\n"
differ valid refused address-in-type-03 "$(record 04 1234 03 00001234)\n$data\n$end\n"
differ valid refused address-in-type-04 "$(record 02 1234 04 0000)\n$data\n$end\n"
differ valid refused address-in-type-05 "$(record 04 1234 05 00001234)\n$data\n$end\n"
# By default srec_cat refuses two records that give a byte different values (the judge above is
# run without it); the check does not look at addresses.
differ valid refused overlapping-data "$data\n$(record 04 0010 00 05060708)\n$end\n" \
    theirs_by_default

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
