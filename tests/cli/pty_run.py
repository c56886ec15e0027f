# Runs a program on a pseudo-terminal, as a person at a terminal would: it waits for the
# program to print PROMPT, then types each of the given chunks (a chunk may be "\x03" for Ctrl-C
# or "\x04" for Ctrl-D), or sends a signal with "!SIGTERM". When the program has ended it
# runs `stty -a` on the same terminal and prints three lines: the exit status (minus the signal
# number when a signal ended it), "echo" or "-echo" as `stty -a` shows it, and all the terminal
# showed, in hex.
#
#   python3 pty_run.py PROMPT CHUNKS_JSON PROGRAM [ARG...]
import fcntl
import json
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time


def main():
    prompt = sys.argv[1].encode()
    chunks = json.loads(sys.argv[2])
    argv = sys.argv[3:]
    master, slave = pty.openpty()

    def own_terminal():
        # A session of its own with this terminal as its controlling one, so that a typed
        # Ctrl-C reaches it as SIGINT.
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                            preexec_fn=own_terminal, close_fds=True)
    output = b""
    deadline = time.monotonic() + 20

    def pump(limit):
        nonlocal output
        r, _, _ = select.select([master], [], [], limit)
        if r:
            try:
                output += os.read(master, 4096)
            except OSError:
                pass

    while prompt not in output and proc.poll() is None and time.monotonic() < deadline:
        pump(0.05)
    for chunk in chunks:
        if chunk.startswith("!SIG"):
            proc.send_signal(getattr(signal, chunk[1:]))
        else:
            os.write(master, chunk.encode("latin-1"))
        pump(0.2)
    while proc.poll() is None and time.monotonic() < deadline:
        pump(0.05)
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    pump(0.1)
    stty = subprocess.run(["stty", "-a"], stdin=slave, capture_output=True, text=True).stdout
    words = stty.split()
    echo = "echo" if "echo" in words else "-echo" if "-echo" in words else "unknown"
    print(proc.returncode)
    print(echo)
    print(output.hex())


main()
