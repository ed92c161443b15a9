#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/ beside this script, from the
fixtures of the folders each target reads, plus a few seeds that reach paths the fixtures do not.
Run it from anywhere; it replaces the seeds it writes and leaves other files (regression inputs)
as they are."""

import glob
import os
import plistlib
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MAX_SEED_BYTES = 8 * 1024


def corpus(target):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    return folder


def copy_small(pattern, target, prefix):
    for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
        if os.path.getsize(path) <= MAX_SEED_BYTES:
            shutil.copyfile(path, os.path.join(corpus(target), prefix + os.path.basename(path)))


def write(target, name, data):
    with open(os.path.join(corpus(target), name), "wb") as f:
        f.write(data)


def rules_file():
    copy_small("model/testdata/*.plist", "rules_file_fuzzer", "model-")
    copy_small("hosts/testdata/*.plist", "rules_file_fuzzer", "hosts-")
    with open(os.path.join(ROOT, "docs/sample-rules.plist"), "rb") as f:
        sample = plistlib.load(f)
    write("rules_file_fuzzer", "sample-xml.plist", plistlib.dumps(sample, fmt=plistlib.FMT_XML))
    write("rules_file_fuzzer", "sample-binary.plist",
          plistlib.dumps(sample, fmt=plistlib.FMT_BINARY))


def message_summary():
    copy_small("hosts/mail/testdata/headers/*.eml", "message_summary_fuzzer", "headers-")
    copy_small("hosts/mail/testdata/malformed/*.eml", "message_summary_fuzzer", "malformed-")


def message_request():
    requests = {
        "fields-for-relevant-message": {"message": "fieldsForRelevantMsg"},
        "with-user-info": {"message": "fieldsForRelevantMsg",
                           "userInfo": {"account": "imap://a", "ids": [1, 2, 3], "on": True,
                                        "when": 1.5, "data": b"\x00\x01"}},
        "nested-user-info": {"message": "m", "userInfo": {"a": {"b": {"c": ["d", {"e": 1}]}}}},
        "user-info-not-a-dictionary": {"message": "m", "userInfo": ["x"]},
        "name-not-text": {"message": 7},
        "no-name": {"userInfo": {}},
    }
    for name, request in requests.items():
        write("message_request_fuzzer", name + ".bplist",
              plistlib.dumps(request, fmt=plistlib.FMT_BINARY))
    write("message_request_fuzzer", "xml-request.plist",
          plistlib.dumps({"message": "m"}, fmt=plistlib.FMT_XML))


rules_file()
message_summary()
message_request()
