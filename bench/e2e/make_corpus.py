#!/usr/bin/env python3
"""Writes a realistic mail corpus into a Maildir inbox's new/ folder.

Usage: make_corpus.py MAILDIR COUNT [--seed N]

Each message has a display-named sender (some as encoded words), To and Cc lists, a Subject
(some with encoded words), a Message-ID, a Received trace, and on some a List-Id or an
X-Priority, then a plain-text body of one to six kilobytes. Files are written to tmp/ and
renamed into new/, as a delivery agent does. The same seed gives the same corpus.

Keywords that the benchmark rules look for are kept outside encoded words and on single-line
headers, so that every filter in the comparison sees the same text.
"""

import argparse
import base64
import os
import random
import sys
import time

FIRST = ["Ann", "Bob", "Chloé", "Dmitri", "Eve", "Farid", "Grace", "Hiroshi", "Inès", "José",
         "Kari", "Lena", "Marta", "Nils", "Olu", "Priya", "Quentin", "Rosa", "Søren", "Tomás",
         "Uma", "Viktor", "Wen", "Xavier", "Yara", "Zoë"]
LAST = ["Adams", "Berg", "Černý", "Dubois", "Engel", "Fischer", "García", "Hansen", "Ito",
        "Jensen", "Kowalski", "López", "Müller", "Novak", "Olsen", "Petrov", "Quinn", "Rossi",
        "Schmidt", "Tanaka", "Urban", "Vogel", "Weiß", "Young", "Zhang"]
DOMAINS = ["example.org", "mail.example.net", "uni.example.edu", "corp.example", "home.example"]

# Senders that rules name, with how often they send (weights out of the whole population).
SPECIAL_SENDERS = [
    ("The Boss", "boss@corp.example", 3),
    ("Chief Executive", "ceo@corp.example", 1),
    ("Shop", "noreply@shop.example", 4),
    ("Shop Orders", "orders@shop.example", 3),
    ("Utility Billing", "billing@utility.example", 2),
    ("Social Network", "notifications@social.example", 5),
]
ME = ("Me Myself", "me@bench.example")
LISTS = ["team-dev@corp.example", "team-ops@corp.example", "all-staff@corp.example",
         "family@home.example", "friends@home.example"]
LIST_IDS = ["<dev.lists.example.org>", "Announce <announce.example.com>",
            "Users list <users.lists.example.org>", "<other.lists.example.net>"]
PRIORITIES = ["1 (Highest)", "2 (High)", "3 (Normal)", "5 (Lowest)"]
TOPICS = ["meeting notes", "lunch on Friday", "quarterly numbers", "the new build", "holiday plans",
          "project status", "question about the API", "draft for review", "photos", "travel",
          "release checklist", "weekly report", "server migration", "conference talk"]
KEYWORDS = ["urgent", "[newsletter]", "invoice", "receipt", "friend request", "[archive]"]
WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt "
         "ut labore et dolore magna aliqua enim ad minim veniam quis nostrud exercitation ullamco "
         "laboris nisi aliquip ex ea commodo consequat duis aute irure in reprehenderit voluptate "
         "velit esse cillum fugiat nulla pariatur excepteur sint occaecat cupidatat non proident "
         "sunt culpa qui officia deserunt mollit anim id est laborum café naïve façade").split()


def encoded_word(text):
    """An RFC 2047 encoded word for `text`, B or Q encoded."""
    data = text.encode("utf-8")
    if len(text) % 2:
        return "=?UTF-8?B?" + base64.b64encode(data).decode("ascii") + "?="
    out = []
    for byte in data:
        ch = chr(byte)
        if ch == " ":
            out.append("_")
        elif ch.isalnum() and byte < 128:
            out.append(ch)
        else:
            out.append("=%02X" % byte)
    return "=?UTF-8?Q?" + "".join(out) + "?="


def display(name):
    """The display name as header text: quoted ASCII, or an encoded word."""
    if all(ord(c) < 128 for c in name):
        return '"' + name + '"'
    return encoded_word(name)


def mailbox(name, address):
    return display(name) + " <" + address + ">"


class Corpus:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        rng = self.rng
        self.people = []
        for i in range(300):
            first, last = rng.choice(FIRST), rng.choice(LAST)
            local = (first[0] + last).lower().encode("ascii", "ignore").decode() + str(i)
            self.people.append((first + " " + last, local + "@" + rng.choice(DOMAINS)))

    def sender(self):
        rng = self.rng
        roll = rng.randrange(100)
        acc = 0
        for name, address, weight in SPECIAL_SENDERS:
            acc += weight
            if roll < acc:
                return name, address
        return rng.choice(self.people)

    def recipients(self, count):
        rng = self.rng
        out = []
        for _ in range(count):
            roll = rng.randrange(10)
            if roll < 2:
                out.append(rng.choice(LISTS))
            elif roll < 8:
                out.append(mailbox(*rng.choice(self.people)))
            else:
                out.append(rng.choice(self.people)[1])
        return out

    def subject(self):
        rng = self.rng
        topic = rng.choice(TOPICS)
        parts = []
        if rng.randrange(100) < 12:
            parts.append(rng.choice(["Re:", "Fwd:", "AW:"]))
        if rng.randrange(100) < 30:
            parts.append(rng.choice(KEYWORDS))
        if rng.randrange(100) < 20:
            # Non-ASCII text is sent as an encoded word, kept apart from any keyword.
            parts.append(encoded_word(rng.choice(["Réunion", "Grüße", "Привет", "日程", "Ça va"])))
        parts.append(topic[0].upper() + topic[1:])
        if rng.randrange(100) < 30:
            parts.append("#" + str(rng.randrange(1000, 99999)))
        return " ".join(parts)

    def body(self):
        rng = self.rng
        size = rng.randrange(1000, 6000)
        lines, line, total = [], [], 0
        while total < size:
            word = rng.choice(WORDS)
            line.append(word)
            total += len(word) + 1
            if len(" ".join(line)) > 68:
                lines.append(" ".join(line))
                line = []
                if rng.randrange(8) == 0:
                    lines.append("")
        lines.append(" ".join(line))
        lines += ["", "-- ", "Sent from the benchmark corpus"]
        return "\n".join(lines) + "\n"

    def message(self, number, when):
        rng = self.rng
        name, address = self.sender()
        to = [mailbox(*ME)] + self.recipients(rng.randrange(0, 4))
        rng.shuffle(to)
        headers = [
            "Return-Path: <" + address + ">",
            "Received: from mx%d.example.net (mx%d.example.net [192.0.2.%d])\n\tby mail.bench.example "
            "with ESMTPS id %08x\n\tfor <me@bench.example>; %s" % (
                number % 7, number % 7, number % 250 + 1, number,
                time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(when))),
            "Date: " + time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(when)),
            "From: " + mailbox(name, address),
            "To: " + ", ".join(to),
        ]
        if rng.randrange(100) < 35:
            headers.append("Cc: " + ", ".join(self.recipients(rng.randrange(1, 4))))
        headers.append("Subject: " + self.subject())
        headers.append("Message-ID: <%d.%08x@bench.example>" % (number, rng.getrandbits(32)))
        headers += ["MIME-Version: 1.0", "Content-Type: text/plain; charset=UTF-8",
                    "Content-Transfer-Encoding: 8bit"]
        if rng.randrange(100) < 25:
            headers.append("List-Id: " + rng.choice(LIST_IDS))
            headers.append("List-Unsubscribe: <mailto:leave-%d@lists.example.org>" % number)
        if rng.randrange(100) < 12:
            headers.append("X-Priority: " + rng.choice(PRIORITIES))
        headers.append("X-Mailer: Bench Mailer %d.%d" % (rng.randrange(1, 9), rng.randrange(10)))
        return "\n".join(headers) + "\n\n" + self.body()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("maildir")
    parser.add_argument("count", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--start", type=int, default=0, help="number of the first message")
    args = parser.parse_args()
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(args.maildir, sub), exist_ok=True)
    corpus = Corpus(args.seed)
    base = 1700000000
    for i in range(args.start, args.start + args.count):
        text = corpus.message(i, base + i * 37).encode("utf-8")
        name = "%d.M%dP%d.bench.example" % (base + i, i, os.getpid())
        tmp = os.path.join(args.maildir, "tmp", name)
        with open(tmp, "wb") as out:
            out.write(text)
        os.rename(tmp, os.path.join(args.maildir, "new", name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
