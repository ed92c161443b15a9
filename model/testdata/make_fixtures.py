#!/usr/bin/env python3
"""Writes the broken and foreign rules files the model tests read. Run it from anywhere; it
rewrites the files beside itself. Files that plistlib can express are written by plistlib; the
damaged binary ones are assembled byte by byte."""

import os
import plistlib
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def bplist(objects, top=0, ref_size=1, offset_size=None):
    """A binary property list of pre-encoded objects (bytes each), object references of ref_size
    bytes. Object i is objects[i]."""
    body = b"bplist00"
    offsets = []
    for obj in objects:
        offsets.append(len(body))
        body += obj
    table_offset = len(body)
    if offset_size is None:
        offset_size = 1 if table_offset < 256 else 2 if table_offset < 65536 else 4
    for off in offsets:
        body += off.to_bytes(offset_size, "big")
    body += bytes(6) + bytes([offset_size, ref_size])
    body += struct.pack(">QQQ", len(objects), top, table_offset)
    return body


def marker(kind, count):
    if count < 15:
        return bytes([kind | count])
    return bytes([kind | 0xF, 0x12]) + count.to_bytes(4, "big")


def ascii(text):
    return marker(0x50, len(text)) + text.encode("ascii")


def refs(*ids, size=1):
    return b"".join(i.to_bytes(size, "big") for i in ids)


SAMPLE = {
    "enabled": True,
    "rules": [
        {
            "enabled": True,
            "name": "Invoices",
            "match": "All conditions",
            "conditions": [
                {"condition": "Subject", "stringComparator": "contains", "stringValue": "invoice"},
                {"condition": "Time is between", "startTime": "09:00", "endTime": "17:30"},
            ],
            "actions": [
                {"action": "Move to folder", "account": "imap://ann@example.org",
                 "folder": "imap://ann@example.org/Invoices"},
                {"action": "Display a notification", "displaySender": True,
                 "displaySubject": False},
            ],
        },
        {
            "enabled": False,
            "name": "Night owl",
            "match": "Any condition",
            "conditions": [{"condition": "Day", "objectComparator": "equals", "day": "Sat - Sun"}],
            "actions": [{"action": "Vibrate"}],
        },
    ],
}


def main():
    # Foreign files: what another program writes, in both forms.
    write("foreign-binary.plist", plistlib.dumps(SAMPLE, fmt=plistlib.FMT_BINARY))
    write("foreign-xml.plist", plistlib.dumps(SAMPLE, fmt=plistlib.FMT_XML))

    good = plistlib.dumps(SAMPLE, fmt=plistlib.FMT_BINARY)
    write("truncated.plist", good[: len(good) // 2])
    write("truncated-xml.plist", plistlib.dumps(SAMPLE, fmt=plistlib.FMT_XML)[:300])
    write("empty-file.plist", b"")
    write("not-a-plist.plist", b"enabled = yes\nrules = none\n")
    write("wrong-root-array.plist", plistlib.dumps([SAMPLE], fmt=plistlib.FMT_BINARY))
    write("wrong-root-string.plist", plistlib.dumps("enabled", fmt=plistlib.FMT_XML))
    write("wrong-value-types.plist", plistlib.dumps({
        "enabled": "YES",
        "rules": {"name": "not a list"},
    }, fmt=plistlib.FMT_XML))
    write("wrong-value-types-in-rules.plist", plistlib.dumps({
        "enabled": 1,
        "rules": [{
            "enabled": "true",
            "name": 42,
            "match": ["All conditions"],
            "conditions": [{"condition": 7, "stringValue": 1.5, "radius": 500}],
            "actions": [{"action": "Display a notification", "displaySender": "NO",
                         "displaySubject": 0, "colour": b"\xff\x00\x00"}],
        }],
    }, fmt=plistlib.FMT_XML))
    write("element-not-a-dictionary.plist", plistlib.dumps({
        "enabled": True,
        "rules": [1, "Invoices", [], {"name": "Kept", "enabled": True}],
    }, fmt=plistlib.FMT_XML))

    # 5000 references to one empty rule dictionary: a large list from a small file.
    count = 5000
    objects = [
        marker(0xD0, 2) + refs(1, 2, 3, 4),  # {enabled: false, rules: [...]}
        ascii("enabled"),
        ascii("rules"),
        b"\x08",
        marker(0xA0, count) + refs(*([5] * count)),
        marker(0xD0, 0),
    ]
    write("huge-array.plist", bplist(objects))

    # An array that claims four thousand million elements in a file of a few dozen bytes.
    objects = [
        marker(0xD0, 1) + refs(1, 2),
        ascii("rules"),
        bytes([0xAF, 0x12]) + (0xFFFFFFF0).to_bytes(4, "big") + refs(3),
        marker(0xD0, 0),
    ]
    write("huge-array-count.plist", bplist(objects))

    # A rules array that holds itself.
    objects = [
        marker(0xD0, 1) + refs(1, 2),
        ascii("rules"),
        marker(0xA0, 1) + refs(2),
    ]
    write("cyclic-reference.plist", bplist(objects))

    # An object reference past the last object.
    objects = [
        marker(0xD0, 1) + refs(1, 9),
        ascii("rules"),
    ]
    write("reference-out-of-range.plist", bplist(objects))


if __name__ == "__main__":
    main()
