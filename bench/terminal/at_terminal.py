#!/usr/bin/python3
"""Runs a program with its standard output on a pseudo-terminal (TERM=xterm,
80 columns) or on a pipe, copies what it writes to our standard output, and
appends "MODE WALL CPU SET" to a log (seconds; CPU is the program's user
plus system time, steadier than the wall clock on a busy machine), so that the drawing of the status line
can be timed against the same run without a terminal. Standard input and
standard error are the program's own.

    VLKR_AT_TERMINAL_BINARY=PROGRAM VLKR_AT_TERMINAL_LOG=FILE \\
    VLKR_AT_TERMINAL_MODE=pty|pipe|alternate  at_terminal.py [ARGS...]

With VLKR_AT_TERMINAL_CALLGRIND=1 the program runs under callgrind and CPU
is replaced by the number of instructions it ran: slow, but exact on a busy
machine (and an upper bound for the drawing, which is paced by the clock and
so draws more often per unit of work than a native run).

"alternate" takes pipe and pty in turn (by the number of lines in the log),
so that a benchmark script running this as its program measures both ways
in interleaved runs. SET is the "N/N files" count of a download run, or "-".
Both modes copy the output through this process, so they cost the same
apart from the terminal.
"""
import fcntl
import os
import re
import struct
import subprocess
import sys
import tempfile
import termios
import time

program = os.environ["VLKR_AT_TERMINAL_BINARY"]
log = os.environ["VLKR_AT_TERMINAL_LOG"]
mode = os.environ.get("VLKR_AT_TERMINAL_MODE", "pty")
if mode == "alternate":
    done = sum(1 for _ in open(log)) if os.path.exists(log) else 0
    mode = ("pipe", "pty")[done % 2]

env = dict(os.environ, TERM="xterm")
if mode == "pty":
    reader, writer = os.openpty()
    fcntl.ioctl(writer, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
else:
    reader, writer = os.pipe()

argv = [program] + sys.argv[1:]
callgrind = os.environ.get("VLKR_AT_TERMINAL_CALLGRIND") == "1"
if callgrind:
    counts = tempfile.NamedTemporaryFile(prefix="vlkr-callgrind.")
    argv = ["valgrind", "--tool=callgrind", "-q", "--callgrind-out-file=" + counts.name] + argv
start = time.monotonic()
child = subprocess.Popen(argv, stdout=writer, env=env)
os.close(writer)
tail = b""
while True:
    try:
        chunk = os.read(reader, 1 << 16)
    except OSError:  # EIO: the terminal's last writer is gone
        break
    if not chunk:
        break
    sys.stdout.buffer.write(chunk)
    tail = (tail + chunk)[-4096:]
_, status, usage = os.wait4(child.pid, 0)
seconds = time.monotonic() - start
code = os.waitstatus_to_exitcode(status)
cost = usage.ru_utime + usage.ru_stime
if callgrind:
    cost = next(int(line.split()[1]) for line in open(counts.name) if line.startswith("totals:"))
sys.stdout.buffer.flush()
found = re.search(rb"Download complete\. (\d+)/\d+ files", tail)
with open(log, "a") as f:
    f.write("%s %.3f %s %s\n" % (mode, seconds, cost, found.group(1).decode() if found else "-"))
sys.exit(code)
