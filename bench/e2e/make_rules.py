#!/usr/bin/env python3
"""Writes the benchmark's 20 rules in the form of each filter that the benchmark compares.

Usage: make_rules.py OUTDIR [--account NAME]

Writes into OUTDIR:
  rules.plist    Quillsort's rules file (XML property list)
  floor.rules    the floor program's table: kind, comparison, header, value, action, folder
  rules.sieve    a Sieve script (fileinto, imap4flags)
  maildroprc     a maildrop filter (folders only: it delivers to new/ and sets no flags)
  procmailrc     a procmail recipe file (folders only, as maildrop)

Rules are tried in order. The first eight set flags (mark as read, mark as flagged) and let
processing go on; the other twelve move the message to one of five folders and stop, so a
message lands in the folder of the first move rule it matches, or stays in the inbox. Texts
compare without regard to ASCII case.
"""

import argparse
import os
import plistlib
import re
import sys

FOLDERS = ["Lists", "Receipts", "Team", "Social", "Archive"]

# (kind, comparison, header name for "Header", value, action, folder)
RULES = [
    ("Subject", "contains", "", "urgent", "flag", ""),
    ("Header", "equals", "X-Priority", "1 (Highest)", "flag", ""),
    ("Sender", "equals", "", "boss@corp.example", "flag", ""),
    ("Sender", "equals", "", "ceo@corp.example", "flag", ""),
    ("Subject", "contains", "", "[newsletter]", "read", ""),
    ("Sender", "equals", "", "noreply@shop.example", "read", ""),
    ("Header", "equals", "X-Priority", "5 (Lowest)", "read", ""),
    ("Recipient", "contains", "", "all-staff@", "read", ""),
    ("Header", "equals", "List-Id", "<dev.lists.example.org>", "move", "Lists"),
    ("Header", "equals", "List-Id", "Announce <announce.example.com>", "move", "Lists"),
    ("Header", "contains", "List-Id", "users.lists.example.org", "move", "Lists"),
    ("Subject", "contains", "", "invoice", "move", "Receipts"),
    ("Subject", "contains", "", "receipt", "move", "Receipts"),
    ("Sender", "equals", "", "billing@utility.example", "move", "Receipts"),
    ("Sender", "equals", "", "orders@shop.example", "move", "Receipts"),
    ("Recipient", "contains", "", "team-dev@", "move", "Team"),
    ("Recipient", "contains", "", "team-ops@", "move", "Team"),
    ("Sender", "equals", "", "notifications@social.example", "move", "Social"),
    ("Subject", "contains", "", "friend request", "move", "Social"),
    ("Subject", "contains", "", "[archive]", "move", "Archive"),
]


def quillsort_rules(account):
    rules = []
    for number, (kind, comparison, header, value, action, folder) in enumerate(RULES, 1):
        condition = {"condition": kind, "stringComparator": comparison, "stringValue": value}
        if kind == "Header":
            condition["header"] = header
        if action == "flag":
            actions = [{"action": "Mark as flagged"}]
        elif action == "read":
            actions = [{"action": "Mark as read"}]
        else:
            actions = [{"action": "Move to folder", "account": "maildir://" + account,
                        "folder": "maildir://%s/%s" % (account, folder)},
                       {"action": "Stop processing rules"}]
        rules.append({"enabled": True, "name": "Rule %d" % number, "match": "All conditions",
                      "conditions": [condition], "actions": actions})
    return {"enabled": True, "rules": rules}


def sieve_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def sieve_script():
    lines = ['require ["fileinto", "imap4flags"];', ""]
    for kind, comparison, header, value, action, folder in RULES:
        match = ":is" if comparison == "equals" else ":contains"
        if kind == "Subject":
            test = "header %s \"subject\" %s" % (match, sieve_string(value))
        elif kind == "Header":
            test = "header %s %s %s" % (match, sieve_string(header.lower()), sieve_string(value))
        elif kind == "Sender":
            test = "address %s \"from\" %s" % (match, sieve_string(value))
        else:
            test = "address %s [\"to\", \"cc\"] %s" % (match, sieve_string(value))
        if action == "flag":
            body = 'addflag "\\\\Flagged";'
        elif action == "read":
            body = 'addflag "\\\\Seen";'
        else:
            body = "fileinto %s; stop;" % sieve_string(folder)
        lines.append("if %s { %s }" % (test, body))
    return "\n".join(lines) + "\n"


def header_pattern(kind, comparison, header, value):
    """An extended regular expression over one unfolded header line, ASCII case ignored by the
    filter itself."""
    quoted = re.escape(value).replace("\\ ", " ").replace("\\@", "@").replace("\\-", "-")
    if kind == "Sender":
        return "^From:(.*<)?" + quoted + ">?[ \t]*$"
    if kind == "Recipient":
        return "^(To|Cc):.*" + quoted
    name = "Subject" if kind == "Subject" else header
    if comparison == "equals":
        return "^" + name + ":[ \t]*" + quoted + "[ \t]*$"
    return "^" + name + ":.*" + quoted


def maildrop_script():
    lines = ["# Folders only: maildrop delivers into a folder's new/ and sets no flags."]
    for kind, comparison, header, value, action, folder in RULES:
        if action != "move":
            continue
        pattern = header_pattern(kind, comparison, header, value).replace("/", "\\/")
        lines.append("if (/%s/:h)" % pattern)
        lines.append("{")
        lines.append("  to \"$MAILDIR/.%s/\"" % folder)
        lines.append("}")
    lines.append("to \"$MAILDIR/\"")
    return "\n".join(lines) + "\n"


def procmail_script():
    lines = ["# Folders only: procmail delivers into a folder's new/ and sets no flags.",
             "VERBOSE=no", "LOGFILE=/dev/null", ""]
    for kind, comparison, header, value, action, folder in RULES:
        if action != "move":
            continue
        lines += [":0", "* " + header_pattern(kind, comparison, header, value),
                  "$MAILDIR/.%s/" % folder, ""]
    lines += [":0", "$MAILDIR/"]
    return "\n".join(lines) + "\n"


def floor_table():
    lines = []
    for kind, comparison, header, value, action, folder in RULES:
        lines.append("\t".join([kind.lower(), comparison, header or "-", value, action,
                                folder or "-"]))
    return "\n".join(lines) + "\n"


def main_with(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir")
    parser.add_argument("--account", default="bench")
    args = parser.parse_args(argv)
    os.makedirs(args.outdir, exist_ok=True)
    with open(os.path.join(args.outdir, "rules.plist"), "wb") as out:
        plistlib.dump(quillsort_rules(args.account), out, fmt=plistlib.FMT_XML)
    for name, text in (("floor.rules", floor_table()), ("rules.sieve", sieve_script()),
                       ("maildroprc", maildrop_script()), ("procmailrc", procmail_script())):
        with open(os.path.join(args.outdir, name), "w", encoding="utf-8") as out:
            out.write(text)
    return 0


def main():
    return main_with(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
