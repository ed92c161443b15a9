#!/usr/bin/env python3
"""Interoperability fixtures for platform/property_list_test.cpp, written with plistlib.

  plist_interop.py write DIR      writes DIR/python.bin and DIR/python.xml holding EXPECTED
  plist_interop.py check FILE...  exits 1 unless every FILE reads equal to EXPECTED

EXPECTED must match expectedInteropValue() in property_list_test.cpp.
"""
import datetime
import plistlib
import sys

EXPECTED = {
    "string": "Gr\u00fc\u00dfe, \u4e16\u754c \U0001f389 <&>",
    "empty string": "",
    "true": True,
    "false": False,
    "integer": 42,
    "negative": -7,
    "largest": 2**63 - 1,
    "smallest": -(2**63),
    "real": 3.25,
    "negative real": -0.1,
    "date": datetime.datetime(2021, 3, 4, 5, 6, 7),
    "old date": datetime.datetime(1900, 1, 1),
    "data": bytes([0, 1, 2, 254, 255]) + b"quill",
    "empty data": b"",
    "array": [1, "two", [3.5, {"nested": True}], {}, []],
    "dictionary": {"inner": {"deep": [b"\x7f", "x"]}},
}


def same(a, b):
    """Equality that also tells True from 1 and 1 from 1.0, as the C++ side does."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def main(argv):
    if len(argv) >= 3 and argv[1] == "write":
        folder = argv[2]
        with open(folder + "/python.bin", "wb") as f:
            plistlib.dump(EXPECTED, f, fmt=plistlib.FMT_BINARY, sort_keys=True)
        with open(folder + "/python.xml", "wb") as f:
            plistlib.dump(EXPECTED, f, fmt=plistlib.FMT_XML, sort_keys=True)
        return 0
    if len(argv) >= 3 and argv[1] == "check":
        failed = False
        for path in argv[2:]:
            with open(path, "rb") as f:
                value = plistlib.load(f)
            if not same(value, EXPECTED):
                failed = True
                print(f"{path}: read {value!r}", file=sys.stderr)
                for key in sorted(set(value) | set(EXPECTED)):
                    if not same(value.get(key), EXPECTED.get(key)):
                        print(f"  {key!r}: {value.get(key)!r} != {EXPECTED.get(key)!r}",
                              file=sys.stderr)
        return 1 if failed else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
