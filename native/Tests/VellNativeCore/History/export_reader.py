"""Reads one history export from stdin with Python's own csv or json module and writes what it
read as compact JSON, so the test can compare the fields an independent reader sees."""
import csv
import io
import json
import sys


def main():
    kind = sys.argv[1]
    text = sys.stdin.buffer.read().decode("utf-8")  # strict: bad UTF-8 fails the test
    if kind == "csv":
        # newline="" keeps line breaks inside quoted fields exactly as written.
        result = list(csv.reader(io.StringIO(text, newline=""), strict=True))
    elif kind == "json":
        result = json.loads(text)
    else:
        raise SystemExit("unknown kind " + kind)
    sys.stdout.write(json.dumps(result, ensure_ascii=True, sort_keys=True))


if __name__ == "__main__":
    main()
