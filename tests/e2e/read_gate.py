"""Holds a reader of one file at a chosen read: the kernel asks the gate (a
fanotify permission event) before each read() of the file goes ahead, and
the gate decides when to let it through. A test can so pause the program
exactly mid-file, with no seam in the program. Root only.

    with ReadGate(path) as gate:
        ... start the program ...
        gate.wait_reads(2)        # the program is now held in its 2nd read
        ... change the file, signal the program ...
    # leaving the block lets this read and all later ones go ahead
"""
import ctypes
import os
import select
import struct
import time

FAN_CLOEXEC = 0x1
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_ACCESS_PERM = 0x00020000
FAN_ALLOW = 0x1
EVENT = struct.Struct("=IBBHQii")  # event_len, vers, reserved, metadata_len, mask, fd, pid

_libc = ctypes.CDLL(None, use_errno=True)
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                ctypes.c_char_p]


class ReadGate:
    def __init__(self, path):
        self.fan = _libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
        if self.fan < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        if _libc.fanotify_mark(self.fan, FAN_MARK_ADD, FAN_ACCESS_PERM, -100,
                               os.fsencode(str(path))) != 0:
            os.close(self.fan)
            raise OSError(ctypes.get_errno(), "fanotify_mark")
        self.held = []  # event fds of reads not yet let through
        self.reads = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _allow(self, fd):
        os.write(self.fan, struct.pack("=iI", fd, FAN_ALLOW))
        os.close(fd)

    def wait_reads(self, n, timeout=120, proc=None):
        """Lets reads through until the n-th, which is held; returns when it is."""
        deadline = time.time() + timeout
        while self.reads < n:
            assert time.time() < deadline, "the file was read %d times, not %d" % (self.reads, n)
            assert proc is None or proc.poll() is None, "the program ended first"
            if not select.select([self.fan], [], [], 0.1)[0]:
                continue
            data = os.read(self.fan, 4096)
            for off in range(0, len(data), EVENT.size):
                _, _, _, _, mask, fd, _ = EVENT.unpack_from(data, off)
                if not mask & FAN_ACCESS_PERM:
                    os.close(fd)
                    continue
                self.reads += 1
                if self.reads < n:
                    self._allow(fd)
                else:
                    self.held.append(fd)

    def release(self):
        """Lets the held reads go ahead; later ones are held again by wait_reads."""
        for fd in self.held:
            self._allow(fd)
        self.held = []

    def close(self):
        """Closing the group lets every held and later read through."""
        if self.fan >= 0:
            for fd in self.held:
                os.close(fd)
            self.held = []
            os.close(self.fan)
            self.fan = -1
