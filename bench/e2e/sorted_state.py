#!/usr/bin/env python3
"""Reads how a Maildir tree is sorted: for each message, its folder and its Seen and Flagged
flags, keyed by Message-ID. Used to check that every filter sorted a corpus the same way.

Usage: sorted_state.py MAILDIR [OTHER_MAILDIR] [--folders-only]
With one tree, prints the count of messages per folder. With two, compares them and exits 1
when a message is missing, doubled or sorted differently (folders only, with --folders-only).
"""

import argparse
import os
import sys


def message_id(path):
    """The file's Message-ID text; None when it has none, or when the file is gone (a filter
    still at work may rename it while it is read)."""
    try:
        message = open(path, "rb")
    except FileNotFoundError:
        return None
    with message:
        for line in message:
            if line in (b"\n", b"\r\n"):
                break
            if line[:11].lower() == b"message-id:":
                return line[11:].strip().decode("ascii", "replace")
    return None


def state(root):
    """{message id: (folder, flags)}, and the ids seen more than once."""
    found, doubled = {}, []
    folders = [("INBOX", root)]
    for name in sorted(os.listdir(root)):
        if name.startswith(".") and name not in (".", "..") and \
                os.path.isdir(os.path.join(root, name, "cur")):
            folders.append((name[1:], os.path.join(root, name)))
    for folder, path in folders:
        for sub in ("new", "cur"):
            directory = os.path.join(path, sub)
            if not os.path.isdir(directory):
                continue
            for file in os.listdir(directory):
                if file.startswith("."):
                    continue
                info = file.split(":2,", 1)[1] if ":2," in file else ""
                flags = "".join(letter for letter in "FS" if letter in info)
                key = message_id(os.path.join(directory, file))
                if key is None and not os.path.exists(os.path.join(directory, file)):
                    continue
                if key in found:
                    doubled.append(key)
                found[key] = (folder, flags)
    return found, doubled


def counts(found):
    per = {}
    for folder, _ in found.values():
        per[folder] = per.get(folder, 0) + 1
    return per


def compare(first, second, folders_only):
    """Differences as text lines; empty when the two trees are sorted alike."""
    (a, a_doubled), (b, b_doubled) = first, second
    problems = ["doubled in first: %s" % key for key in a_doubled[:5]]
    problems += ["doubled in second: %s" % key for key in b_doubled[:5]]
    for key in sorted(set(a) | set(b)):
        left, right = a.get(key), b.get(key)
        if left is None or right is None:
            problems.append("%s: %s vs %s" % (key, left, right))
        elif left[0] != right[0] or (not folders_only and left[1] != right[1]):
            problems.append("%s: %s vs %s" % (key, left, right))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("maildir")
    parser.add_argument("other", nargs="?")
    parser.add_argument("--folders-only", action="store_true")
    args = parser.parse_args()
    first = state(args.maildir)
    if not args.other:
        print(" ".join("%s=%d" % item for item in sorted(counts(first[0]).items())))
        return 0
    problems = compare(first, state(args.other), args.folders_only)
    for line in problems[:20]:
        print(line)
    print("%d messages, %d differences" % (len(first[0]), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
