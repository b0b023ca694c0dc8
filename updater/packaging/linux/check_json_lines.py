#!/usr/bin/env python3
"""check_json_lines.py SCHEMA [FILE]: checks every non-empty line of FILE (standard input
when none) against the JSON Schema SCHEMA; prints each line that fails and why, and exits
with 1 when one did."""
import json
import sys

import jsonschema


def main(schema_path, stream):
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    bad = 0
    for n, line in enumerate(stream, 1):
        if not line.strip():
            continue
        try:
            value = json.loads(line)
        except ValueError as e:
            print(f"line {n}: not JSON ({e}): {line.rstrip()}")
            bad += 1
            continue
        errors = sorted(validator.iter_errors(value), key=str)
        for error in errors:
            print(f"line {n}: {error.message}: {line.rstrip()}")
        bad += bool(errors)
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) > 2:
        with open(sys.argv[2], encoding="utf-8") as f:
            sys.exit(main(sys.argv[1], f))
    sys.exit(main(sys.argv[1], sys.stdin))
