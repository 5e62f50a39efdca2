"""Reads standard input deliberately slowly and copies it to a file.

The pipe is shrunk to one page first and read a few bytes at a time, so a
writer that waited for its reader would be held up within a few lines. Used
as the far end of korvel1-host's output to show that its verdicts never wait
for the output. Arguments: output file, bytes per read, pause per read in ms.
"""
import fcntl
import os
import sys
import time

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)

out_path, chunk, pause_ms = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
try:
    fcntl.fcntl(0, F_SETPIPE_SZ, 4096)
except OSError:
    pass
with open(out_path, "wb") as out:
    while True:
        data = os.read(0, chunk)
        if not data:
            break
        out.write(data)
        out.flush()
        time.sleep(pause_ms / 1000.0)
