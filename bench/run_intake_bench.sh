#!/usr/bin/env bash
# Request intake: one 32 MiB line (a note save whose HTML body fills it) sent to the running
# headless program, timed from the first byte written to the reply, against python3 reading
# the same line from its standard input and parsing it with json.loads. Both peers are
# started and answer one small line before the timed one, so start-up is not counted; the
# rounds alternate between them. Also the rise of each peer's peak resident set (VmHWM)
# over the line. Prints medians and the intake speed relative to python (goal >= 0.5).
# Usage: bench/run_intake_bench.sh [program]   (default build/quillmar; REPS rounds, default 7)
set -euo pipefail
cd "$(dirname "$0")/.."
program="${1:-build/quillmar}"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) cores)  program: $program"
python3 - "$program" "${REPS:-7}" <<'PY'
import json, os, statistics, subprocess, sys, tempfile, time

program, reps = sys.argv[1], int(sys.argv[2])
unit = '<p class="body">Quillmar keeps notes \u2014 \u00abquoted\u00bb text, "a phrase" & <b>bold</b> words.</p>\n'
content = unit * ((32 << 20) // len(unit.encode()))
row = {"id": "n1", "title": "t", "content": content, "tags": "[]", "theme": "default", "is_pinned": False,
       "created_at": 1, "updated_at": 2}
big = (json.dumps({"id": 2, "cmd": "notes_db_save_note_if_base",
                   "args": {"notebookPath": "/nonexistent/nb", "row": row, "expect": {}}},
                  ensure_ascii=False) + "\n").encode()
small = b'{"id":1,"cmd":"nope","args":{}}\n'
peer = ("import sys, json\n"
        "for raw in sys.stdin.buffer:\n"
        "    msg = json.loads(raw)\n"
        "    sys.stdout.write(json.dumps({'id': msg.get('id'), 'err': 'parsed'}, separators=(',', ':')) + '\\n')\n"
        "    sys.stdout.flush()\n")

def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0

def one(cmd):
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdin.write(small); p.stdin.flush(); p.stdout.readline()
    before = hwm_kib(p.pid)
    t0 = time.perf_counter()
    p.stdin.write(big); p.stdin.flush()
    reply = p.stdout.readline()
    ms = (time.perf_counter() - t0) * 1e3
    rise = (hwm_kib(p.pid) - before) / 1024
    p.stdin.close(); p.wait()
    assert reply.startswith(b'{"id":2'), reply[:200]
    return ms, rise

with tempfile.TemporaryDirectory() as data:
    peers = {"quillmar": [program, "--headless", "--data-dir", data], "python3": [sys.executable, "-c", peer]}
    runs = {k: [] for k in peers}
    for _ in range(reps):
        for name, cmd in peers.items():
            runs[name].append(one(cmd))
print(f"line: {len(big) / (1 << 20):.1f} MiB")
med = {}
for name, r in runs.items():
    med[name] = statistics.median(ms for ms, _ in r)
    rise = statistics.median(x for _, x in r)
    print(f"{name:10s} median {med[name]:8.1f} ms  ({len(big) / (1 << 20) / med[name] * 1e3:7.1f} MiB/s)  "
          f"peak rise {rise:7.1f} MiB")
print(f"intake speed relative to python3: {med['python3'] / med['quillmar']:.2f}x")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
