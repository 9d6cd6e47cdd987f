"""The progress line of long work: drawn on standard error when it is a
terminal, once the work has lasted about a second, erased at the end; never
printed when standard error is a file.

The work is made long without a large file: another program holds the
archive for 1.4 s, and the tool's call waits for it (within its budget of
about 1.5 s) and then completes.

Usage: progress_test.py TOOL
"""
import fcntl
import os
import pty
import subprocess
import sys
import tempfile
import threading
import time

tool = sys.argv[1]
passed = failed = 0


def report(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok:", what)
    else:
        failed += 1
        print("FAILED:", what, detail)


def hold(path, seconds, ready):
    """Holds the file the way another program's call would, then lets go."""
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    ready.set()
    time.sleep(seconds)
    os.close(fd)


def run(args, to_terminal, held=None):
    """Runs the tool in the current folder, with standard error on a new
    terminal or in a file; returns its status and what reached standard
    error."""
    ready = threading.Event()
    holder = None
    if held:
        holder = threading.Thread(target=hold, args=(held, 1.4, ready))
        holder.start()
        ready.wait()
    if to_terminal:
        master, slave = pty.openpty()
        p = subprocess.Popen([tool] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal closed with the tool
                break
            if not chunk:
                break
            seen += chunk
        os.close(master)
        status = p.wait(timeout=30)
    else:
        with tempfile.TemporaryFile() as err:
            status = subprocess.run([tool] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err, timeout=30).returncode
            err.seek(0)
            seen = err.read()
    if holder:
        holder.join()
    return status, seen


os.chdir(tempfile.mkdtemp(prefix="pelquor-progress-"))
with open("a.txt", "wb") as f:
    f.write(b"alpha\n")
with open("b.txt", "wb") as f:
    f.write(b"beta\n")
subprocess.run([tool, "add", "arc.pq", "a.txt"], check=True, stdout=subprocess.DEVNULL)

# Each case: the command, and the words its line starts with.
cases = [
    (["add", "arc.pq", "b.txt"], b"adding"),
    (["insert", "arc.pq", "0", "b.txt"], b"adding"),
    (["remove", "arc.pq", "0"], b"removing"),
    (["encrypt", "arc.pq", "77"], b"encrypting"),
    (["decrypt", "arc.pq", "77"], b"decrypting"),
]
for args, verb in cases:
    status, seen = run(args, to_terminal=True, held="arc.pq")
    what = " ".join(args)
    report(status == 0, what + ": succeeds after the wait", repr(seen))
    report(b"\r\x1b[K" + verb in seen and b" s" in seen, what + ": a line on the terminal while it waits", repr(seen))
    report(seen.endswith(b"\r\x1b[K"), what + ": the line is erased at the end", repr(seen))

status, seen = run(["add", "arc.pq", "b.txt"], to_terminal=False, held="arc.pq")
report(status == 0 and seen == b"", "standard error in a file: nothing of it", repr(seen))
status, seen = run(["add", "arc.pq", "a.txt"], to_terminal=True)
report(status == 0 and seen == b"", "short work on a terminal: nothing of it", repr(seen))

print(f"progress tests: {passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
