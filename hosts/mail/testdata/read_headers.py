#!/usr/bin/env python3
"""Prints, as JSON, what Python's email package (policy default) reads from each message file
in a folder: {file name: {subject, messageID, senders, senderName, to, cc, headers}}. The
header-parsing test compares this with the library's own reading of the same files."""

import email
import email.policy
import json
import os
import sys

# Headers whose text Python rewrites from its parse (addresses, dates, identifiers); their
# content is compared through the address lists and the message ID instead.
REWRITTEN = {"from", "to", "cc", "bcc", "sender", "reply-to", "date", "message-id"}


def entries(header):
    if header is None:
        return []
    return [str(address) for address in header.addresses]


def read(path):
    with open(path, "rb") as file:
        message = email.message_from_binary_file(file, policy=email.policy.default)
    senders = message["From"]
    first = senders.addresses[0] if senders is not None and senders.addresses else None
    subject = message["Subject"]
    message_id = message["Message-ID"]
    return {
        "subject": None if subject is None else str(subject).strip(),
        "messageID": None if message_id is None else str(message_id).strip().strip("<>"),
        "senders": entries(senders),
        "senderName": None if first is None else (first.display_name or first.addr_spec),
        "to": entries(message["To"]),
        "cc": entries(message["Cc"]),
        "headers": [[name, str(value).strip()] for name, value in message.items()
                    if name.lower() not in REWRITTEN],
    }


def main():
    folder = sys.argv[1]
    result = {name: read(os.path.join(folder, name))
              for name in sorted(os.listdir(folder)) if name.endswith(".eml")}
    json.dump(result, sys.stdout, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
