"""Prints what a Maildir tree holds, read with Python's own mailbox module, as JSON.

Usage: read_maildir.py ROOT
Output: {"INBOX": [{"subject": ..., "flags": ..., "subdir": ...}, ...], "Archive": [...], ...},
each folder's messages sorted by subject. Folders are Maildir++ folders, nested ones named
"A/B". The tests compare this with what the rules should have done, so nothing read here comes
from the code under test.
"""

import json
import mailbox
import sys


def messages(box):
    found = []
    for key in box.keys():
        message = box.get_message(key)
        found.append({
            "subject": str(message.get("Subject", "")),
            "flags": message.get_flags(),
            "subdir": message.get_subdir(),
        })
    return sorted(found, key=lambda entry: (entry["subject"], entry["flags"]))


def folders(box, prefix, into):
    for name in box.list_folders():
        folder = box.get_folder(name)
        into[prefix + name] = messages(folder)
        folders(folder, prefix + name + "/", into)


def main():
    inbox = mailbox.Maildir(sys.argv[1], factory=None, create=False)
    tree = {"INBOX": messages(inbox)}
    folders(inbox, "", tree)
    json.dump(tree, sys.stdout, sort_keys=True)


main()
