"""Reads one store file from standard input with Python's own JSON module and checks the store's
conventions on the raw text: UTF-8, compact, no trailing newline, every "/" escaped, object keys in
ascending order without duplicates. Writes the value back as Python's JSON (keys sorted, non-ASCII
escaped) so the caller can decode it again; on a fault writes "FAULT: ..." and exits with 1."""

import json
import sys


def fault(message):
    sys.stdout.write("FAULT: " + message)
    sys.exit(1)


def check_raw_text(text):
    in_string = False
    escaped = False
    for index, ch in enumerate(text):
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
            elif ch == "/":
                fault("unescaped slash at %d" % index)
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            fault("white space outside strings at %d" % index)


def sorted_pairs(pairs):
    keys = [key for key, _ in pairs]
    for earlier, later in zip(keys, keys[1:]):
        # Code point order equals the byte order of UTF-8.
        if not earlier < later:
            fault("keys out of order or repeated: %r before %r" % (earlier, later))
    return dict(pairs)


def main():
    data = sys.stdin.buffer.read()
    try:
        text = data.decode("utf-8", errors="strict")
    except UnicodeDecodeError as error:
        fault("not UTF-8: %s" % error)
    check_raw_text(text)

    def no_constant(name):
        fault("non-standard constant " + name)

    try:
        value = json.loads(text, object_pairs_hook=sorted_pairs, parse_constant=no_constant)
    except json.JSONDecodeError as error:
        fault("not JSON: %s" % error)
    sys.stdout.write(json.dumps(value, sort_keys=True, allow_nan=False))


main()
