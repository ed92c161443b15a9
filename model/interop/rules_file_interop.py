#!/usr/bin/env python3
"""Checks that rules files pass unchanged between Quillsort and python's plistlib.

For each form plistlib writes (binary and XML): plistlib writes a rules file, Quillsort reads it
and writes it back (rules_file_copy), and plistlib reads Quillsort's file. The content must come
back equal, and Quillsort's file must be in the binary form. A file with keys the model does not
write must come back without them. Exits non-zero on the first mismatch."""

import os
import plistlib
import subprocess
import sys
import tempfile

RULES = {
    "enabled": True,
    "rules": [
        {
            "enabled": True,
            "name": "Invoices from Ünïcode Ltd",
            "match": "All conditions",
            "conditions": [
                {"condition": "Sender", "stringComparator": "ends with",
                 "stringValue": "@example.org"},
                {"condition": "Header", "header": "X-Priority", "stringComparator": "equals",
                 "stringValue": "1"},
                {"condition": "Location is not within", "radius": "500", "location": "",
                 "latitude": "-33.8688", "longitude": "151.2093"},
                {"condition": "Time is between", "startTime": "09:00", "endTime": "17:30"},
                {"condition": "Has been read"},
                {"condition": "Account", "objectComparator": "does not equal",
                 "account": "imap://ann@example.org"},
            ],
            "actions": [
                {"action": "Copy to folder", "account": "imap://ann@example.org",
                 "folder": "imap://ann@example.org/Work/Invoices"},
                {"action": "Display a notification", "displaySender": False,
                 "displaySubject": True},
                {"action": "Repeat", "repeatSeconds": "120"},
                {"action": "Highlight", "colour": "00A0FF"},
                {"action": "Stop processing rules"},
            ],
        },
        {"enabled": False, "name": "", "match": "Any condition", "conditions": [],
         "actions": []},
    ],
}

WITH_UNKNOWN_KEYS = {
    "enabled": False,
    "version": 3,
    "rules": [
        {"enabled": True, "name": "Day", "match": "Any condition", "colour": "FFFFFF",
         "conditions": [{"condition": "Day", "objectComparator": "equals", "day": "Friday",
                         "stringValue": "dropped"}],
         "actions": [{"action": "Vibrate", "sound": "dropped.caf"}]},
    ],
}
WITHOUT_UNKNOWN_KEYS = {
    "enabled": False,
    "rules": [
        {"enabled": True, "name": "Day", "match": "Any condition",
         "conditions": [{"condition": "Day", "objectComparator": "equals", "day": "Friday"}],
         "actions": [{"action": "Vibrate"}]},
    ],
}


def same(a, b):
    """Equality that also compares types, so an integer 1 or 0 written for a boolean (which
    python's == takes as True or False) counts as a difference."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def round_trip(tool, folder, name, content, fmt):
    source = os.path.join(folder, name + "-in.plist")
    target = os.path.join(folder, name + "-out.plist")
    with open(source, "wb") as f:
        plistlib.dump(content, f, fmt=fmt)
    subprocess.run([tool, source, target], check=True)
    with open(target, "rb") as f:
        data = f.read()
    if not data.startswith(b"bplist00"):
        raise SystemExit(f"{name}: Quillsort did not write the binary form")
    return plistlib.loads(data)


def main():
    tool = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        cases = [
            ("binary", RULES, plistlib.FMT_BINARY, RULES),
            ("xml", RULES, plistlib.FMT_XML, RULES),
            ("unknown-keys", WITH_UNKNOWN_KEYS, plistlib.FMT_XML, WITHOUT_UNKNOWN_KEYS),
        ]
        for name, content, fmt, expected in cases:
            got = round_trip(tool, folder, name, content, fmt)
            if not same(got, expected):
                print(f"{name}: mismatch\n expected {expected!r}\n got      {got!r}")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
