#!/usr/bin/env bash
# Start-up. The headless program's first reply: from starting `quillmar --headless` to the
# reply of its first call (notes_db_exists, which runs as a task with a blocking job),
# against the floor of starting and ending `python3 -c pass` (the interpreter itself, not a
# version-manager shim in front of it), with the threads the program holds at that reply.
# Then, when a display server can be started (xvfb-run), the desktop's time to its first
# painted frame: from starting the desktop driver to the end of its second animation frame,
# against the floor of a bare window of the same module loading the same page through the
# same scheme (quillmar_desktop_floor_window), started in the same rounds.
# Rounds alternate between the floor and every build given. Prints medians.
# Usage: bench/run_startup_bench.sh [build folder ...]   (default build; REPS rounds, default 15)
# Goals: headless first reply within 1.3x its floor; the desktop's first frame within 1.3x its.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$#" -gt 0 ] || set -- build
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) cores)  builds: $*"
floor="${PYTHON_FLOOR:-$(python3 -c 'import sys; print(sys.executable)')}"
bench=$(cat <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

mode, reps, floor, builds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]

def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0

def floor_once():
    t0 = time.perf_counter()
    subprocess.run([floor, "-c", "pass"], check=True)
    return (time.perf_counter() - t0) * 1e3, 1

def headless_once(build, data):
    call = ('{"id":1,"cmd":"notes_db_exists","args":{"notebookPath":"%s"}}\n' % os.path.join(data, "nb")).encode()
    t0 = time.perf_counter()
    p = subprocess.Popen([os.path.join(build, "quillmar"), "--headless", "--data-dir", data],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdin.write(call); p.stdin.flush()
    reply = p.stdout.readline()
    ms = (time.perf_counter() - t0) * 1e3
    n = threads(p.pid)
    p.stdin.close(); p.wait()
    assert reply == b'{"id":1,"ok":false}\n', reply
    return ms, n

def desktop_once(build, data, program="quillmar_desktop_first_frame"):
    t0 = time.perf_counter()
    p = subprocess.Popen([os.path.join(build, program), "--data-dir", data],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = p.stdout.readline()
    ms = (time.perf_counter() - t0) * 1e3
    n = threads(p.pid)
    p.wait()
    assert line == b"painted\n", line
    return ms, n

def report(name, runs, unit_floor=None):
    med = statistics.median(ms for ms, _ in runs)
    spread = f"{min(ms for ms, _ in runs):6.1f}..{max(ms for ms, _ in runs):6.1f}"
    extra = f"  {med / unit_floor:5.2f}x floor" if unit_floor else ""
    print(f"  {name:34s} median {med:7.1f} ms  (range {spread})  threads {max(n for _, n in runs):3d}{extra}")
    return med

if mode == "headless":
    runs = {"python3 -c pass": []} | {b: [] for b in builds}
    for _ in range(reps):
        runs["python3 -c pass"].append(floor_once())
        for b in builds:
            with tempfile.TemporaryDirectory() as data:
                runs[b].append(headless_once(b, data))
    print(f"headless first reply ({reps} rounds; floor {floor}):")
    f = report("python3 -c pass", runs.pop("python3 -c pass"))
    for b, r in runs.items():
        report(f"{b}/quillmar --headless", r, f)
else:
    builds = [b for b in builds if os.path.exists(os.path.join(b, "quillmar_desktop_first_frame"))]
    # The floor: the first build's bare window on the same module and page.
    bare = "quillmar_desktop_floor_window"
    floors = [b for b in builds[:1] if os.path.exists(os.path.join(b, bare))]
    runs = {b: [] for b in builds}
    floor_runs = []
    for _ in range(reps):
        for b in floors:
            with tempfile.TemporaryDirectory() as data:
                floor_runs.append(desktop_once(b, data, bare))
        for b in builds:
            with tempfile.TemporaryDirectory() as data:
                runs[b].append(desktop_once(b, data))
    print(f"desktop first painted frame ({reps} rounds, Xvfb):")
    f = report(f"{floors[0]}/{bare}", floor_runs) if floors else None
    for b, r in runs.items():
        report(f"{b}/quillmar_desktop_first_frame", r, f)
PY
)
python3 -c "$bench" headless "${REPS:-15}" "$floor" "$@"
if command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null; then
  # The web process sandbox cannot start as root in a container.
  [ "$(id -u)" -ne 0 ] || export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- python3 -c "$bench" desktop "${REPS:-15}" "$floor" "$@"
else
  echo "desktop first painted frame: skipped (needs xvfb-run and dbus-run-session)"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
