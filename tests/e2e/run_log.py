#!/usr/bin/python3
# Reads hexsend's CSV journal back with Python's own CSV reader, for the end-to-end suites: prints
# one line per row, its fields but the date and the time as "lot|destination|resultat|morceau|
# morceaux|essais|source|sha256" (the destination with \ and line ends escaped), and "|serie" after
# them in a journal whose header ends with that column; and a line "error: ..." for whatever no row
# may hold.
# Usage: run_log.py LOG EARLIEST LATEST [mark] (the seconds since the epoch between which every
# row's run ended; a row's secondes may be no longer than that span; with "mark", the journal must
# start with UTF-8's byte-order mark, as hexsend.exe starts a new one, and without it must not)
import codecs
import csv
import datetime
import re
import sys

HEADER = "date,lot,destination,resultat,morceau,morceaux,essais,secondes,source,sha256"
SERIAL_HEADER = HEADER + ",serie"


def record_ends(data):
    """Errors of the line ends: every record ends with CR LF (a quoted field keeps its own)."""
    errors, quoted = [], False
    for i, byte in enumerate(data):
        if byte == ord('"'):
            quoted = not quoted
        elif byte == ord("\n") and not quoted and (i == 0 or data[i - 1] != ord("\r")):
            errors.append(f"a record ends without CR at byte {i}")
    if data and not data.endswith(b"\r\n"):
        errors.append("the journal does not end with CR LF")
    return errors


def main():
    path, earliest, latest = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    marked = sys.argv[4:] == ["mark"]
    with open(path, "rb") as raw:
        data = raw.read()
    for error in record_ends(data):
        print("error:", error)
    if data.startswith(codecs.BOM_UTF8) != marked:
        print("error: the journal's byte-order mark", "missing" if marked else "unwanted")
    body = data.removeprefix(codecs.BOM_UTF8)
    serial = body.startswith((SERIAL_HEADER + "\r\n").encode())
    header = SERIAL_HEADER if serial else HEADER
    if not body.startswith((header + "\r\n").encode()):
        print("error: the journal does not start with its header")
    # (utf-8-sig reads a journal with the mark or without it; either way every byte is UTF-8.)
    with open(path, newline="", encoding="utf-8-sig") as text:
        rows = list(csv.reader(text, strict=True))
    for row in rows[1:]:
        if len(row) != 10 + serial:
            print(f"error: {len(row)} fields: {row}")
            continue
        date, lot, dest, result, chunk, chunks, retries, seconds, source, sha = row[:10]
        if ",".join(row) == header:
            print("error: the header again")
            continue
        try:
            when = datetime.datetime.strptime(date, "%Y-%m-%dT%H:%M:%SZ")
            stamp = when.replace(tzinfo=datetime.timezone.utc).timestamp()
            if not earliest - 1 <= stamp <= latest + 1:
                print(f"error: the date {date} is not when the run ended")
        except ValueError:
            print(f"error: the date {date} is no UTC time")
        if not re.fullmatch(r"[0-9]+\.[0-9][0-9]", seconds) or float(seconds) > latest - earliest + 1:
            print(f"error: secondes {seconds}")
        dest = dest.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
        if serial and not re.fullmatch(r"|0|[1-9][0-9]*", row[10]):
            print(f"error: serie {row[10]}")
        print("|".join([lot, dest, result, chunk, chunks, retries, source, sha, *row[10:]]))


main()
