"""Counts the messages of a Maildir++ tree by their X-Quillsort-Marker header, with Python's own
Maildir reader: count_markers.py <account folder> <reference folder>.

The reference folder holds each original message as a file named by its marker. Every original
must be in exactly one of the folders A, B and C, byte for byte; every message in Copies must be
an exact copy of an original. Prints what is wrong and exits with 1, or exits with 0."""

import mailbox
import os
import sys


def main():
    account, reference = sys.argv[1], sys.argv[2]
    originals = {}
    for marker in os.listdir(reference):
        with open(os.path.join(reference, marker), "rb") as f:
            originals[marker] = f.read()
    tree = mailbox.Maildir(account, factory=None, create=False)
    problems = []
    placed = {marker: 0 for marker in originals}
    for name in ("A", "B", "C", "Copies"):
        folder = tree.get_folder(name)
        for key in folder.iterkeys():
            data = folder.get_bytes(key)
            marker = folder.get_message(key)["X-Quillsort-Marker"]
            if originals.get(marker) != data:
                problems.append(f"{name}/{key}: not an intact original ({marker})")
            elif name != "Copies":
                placed[marker] += 1
    problems += [f"{m} is in {n} places" for m, n in sorted(placed.items()) if n != 1]
    for problem in problems:
        print(problem)
    print(f"count_markers: {len(originals)} originals, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
