"""A small inotify reader (Linux, through ctypes): records when names appear in folders."""

import ctypes
import ctypes.util
import os
import struct
import time

IN_CREATE = 0x100
IN_MOVED_TO = 0x80
IN_Q_OVERFLOW = 0x4000
_HEADER = struct.Struct("iIII")

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


class FolderWatch:
    """Watches folders for names created in them or renamed into them."""

    def __init__(self, folders):
        self.fd = _libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.folders = {}
        for folder in folders:
            wd = _libc.inotify_add_watch(self.fd, os.fsencode(folder), IN_CREATE | IN_MOVED_TO)
            if wd < 0:
                raise OSError(ctypes.get_errno(), "inotify_add_watch " + folder)
            self.folders[wd] = folder
        self.overflowed = False

    def read(self):
        """Blocks for the next events; answers [(monotonic seconds, folder, name)]."""
        data = os.read(self.fd, 1 << 20)
        now = time.monotonic()
        events, offset = [], 0
        while offset < len(data):
            wd, mask, _, length = _HEADER.unpack_from(data, offset)
            offset += _HEADER.size
            name = data[offset:offset + length].rstrip(b"\0").decode("utf-8", "replace")
            offset += length
            if mask & IN_Q_OVERFLOW:
                self.overflowed = True
            elif wd in self.folders:
                events.append((now, self.folders[wd], name))
        return events

    def close(self):
        os.close(self.fd)
