#!/usr/bin/env python3
"""Runs a one-message delivery filter (maildrop, procmail) over every message in an inbox's new/,
as such a filter is used on an existing Maildir: one process per message, the message on its
standard input, and the original removed once the filter has delivered its copy.

Usage: deliver_each.py MAILDIR -- COMMAND [ARG...]
The environment gets MAILDIR=<MAILDIR> and HOME=<MAILDIR>, so that nothing can be delivered
outside the tree, and "{maildir}" in an argument is replaced by MAILDIR. Messages are taken in name order; the list is read
once, before the first delivery, so copies delivered back into new/ are not taken again.
Exits 1 at the first message the filter fails on.
"""

import os
import sys


def main():
    if "--" not in sys.argv or sys.argv.index("--") != 2:
        print(__doc__, file=sys.stderr)
        return 2
    maildir = sys.argv[1]
    command = [arg.replace("{maildir}", maildir) for arg in sys.argv[3:]]
    environment = dict(os.environ, MAILDIR=maildir, HOME=maildir)
    new = os.path.join(maildir, "new")
    names = sorted(name for name in os.listdir(new) if not name.startswith("."))
    for name in names:
        path = os.path.join(new, name)
        actions = [(os.POSIX_SPAWN_OPEN, 0, path, os.O_RDONLY, 0)]
        pid = os.posix_spawnp(command[0], command, environment, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            print("deliver_each: %s failed on %s" % (command[0], name), file=sys.stderr)
            return 1
        os.unlink(path)
    print("%d messages" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
