#!/usr/bin/env bash
# Runs chosen suites again and again on the sanitized build (build-asan/, ASan + UBSan,
# configured as scripts/test.sh does under CI=true), pinned to two cores while the
# machine's other cores are kept busy, and lists each test that failed with its output:
# a test that fails once in many runs shows here.
#
#   bash scripts/repeat_tests.sh [options]
#     -n N            runs of each suite (default 10)
#     --cores LIST    the cores the tests run on, as taskset takes them (default 0,1)
#     --load LIST     the cores kept busy (default: every other core); --no-load for none
#     --ctest REGEX   the ctest tests matching REGEX (repeatable; "." for all)
#     --vitest PATH   an interface test file or folder under ui/ (repeatable), e.g.
#                     tests/browser or tests/desktop/close.test.ts
#     --no-build      use build-asan/ and ui/dist as they are
#     --out DIR       where the logs go (default test-artifacts/repeat/<time>-<pid>); the
#                     screenshots of vitest run k are in test-artifacts/<name of DIR>-run<k>/
# Exit code 0 when every run passed, 1 when a test failed, 2 for a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10
cores=0,1
load=default
build=true
out=""
ctest_regexes=()
vitest_paths=()
usage() {
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs="${2:?}"; shift 2 ;;
    --cores) cores="${2:?}"; shift 2 ;;
    --load) load="${2:?}"; shift 2 ;;
    --no-load) load=""; shift ;;
    --ctest) ctest_regexes+=("${2:?}"); shift 2 ;;
    --vitest) vitest_paths+=("${2:?}"); shift 2 ;;
    --no-build) build=false; shift ;;
    --out) out="${2:?}"; shift 2 ;;
    -h | --help) usage ;;
    *) echo "repeat_tests: unknown option $1" >&2; usage ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "repeat_tests: -n takes a positive number" >&2; exit 2; }
if [ ${#ctest_regexes[@]} -eq 0 ] && [ ${#vitest_paths[@]} -eq 0 ]; then
  echo "repeat_tests: name at least one suite (--ctest or --vitest)" >&2
  exit 2
fi
command -v taskset >/dev/null || { echo "repeat_tests: taskset (util-linux) is missing" >&2; exit 2; }

dir=build-asan
out="${out:-test-artifacts/repeat/$(date -u +%Y%m%dT%H%M%SZ)-$$}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# Every core that taskset's list names, one per line.
expand_cores() {
  local part
  for part in ${1//,/ }; do
    if [[ "$part" == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
pinned_count=$(expand_cores "$cores" | wc -l)

# The load: one busy loop on each core of the list, each ended by its own id at exit.
load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
trap stop_load EXIT
if [ "$load" = default ]; then
  load=$(comm -23 <(seq 0 $(($(nproc) - 1)) | sort) <(expand_cores "$cores" | sort) | sort -n | paste -sd, -)
fi
if [ -n "$load" ]; then
  for core in $(expand_cores "$load"); do
    taskset -c "$core" nice -n 19 bash -c 'while :; do :; done' &
    load_pids+=($!)
  done
fi
echo "repeat_tests: $runs runs on cores $cores; busy cores: ${load:-none}; logs in $out"

if $build; then
  npm --prefix ui run --silent build
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_SANITIZE=ON
  fi
  cmake --build "$dir" -j"$(nproc)"
fi
[ -x "$dir/quillmar" ] || { echo "repeat_tests: $dir/quillmar is not built" >&2; exit 2; }

export CI=true
source scripts/sanitized_env.sh
export QUILLMAR_BINARY="$PWD/$dir/quillmar" QUILLMAR_VAULT_FIXTURE="$PWD/$dir/quillmar_vault_fixture"

# One line per failure: "<suite> run <k>: <test>" in failures.txt, its output beside it.
: >"$out/failures.txt"
list_failures() {  # <report file> <kind: junit|vitest> <suite> <run> <log>
  python3 - "$@" "$out" <<'PY'
import json, os, re, sys, xml.etree.ElementTree as ET
report, kind, suite, run, log, out = sys.argv[1:7]
found = []
try:
    if kind == "junit":
        for case in ET.parse(report).getroot().iter("testcase"):
            if case.get("status") == "fail" or case.find("failure") is not None:
                text = case.findtext("system-out") or ""
                found.append((case.get("name", "?"), text))
    else:
        data = json.load(open(report))
        for f in data.get("testResults", []):
            name = os.path.relpath(f.get("name", "?"), os.getcwd())
            cases = [a for a in f.get("assertionResults", []) if a.get("status") == "failed"]
            for a in cases:
                found.append((name + " > " + a.get("fullName", "?"), "\n".join(a.get("failureMessages", []))))
            if not cases and f.get("status") == "failed":
                found.append((name, f.get("message", "")))
except (OSError, ValueError, ET.ParseError) as e:
    found.append(("(no report: %s)" % e, ""))
for i, (name, text) in enumerate(found):
    safe = re.sub(r"[^A-Za-z0-9._-]+", "_", name)[:120]
    path = os.path.join(out, "%s-run%s-%d-%s.txt" % (suite, run, i, safe))
    with open(path, "w") as f:
        f.write(text or "(see %s)\n" % log)
    with open(os.path.join(out, "failures.txt"), "a") as f:
        f.write("%s run %s: %s\t%s\n" % (suite, run, name, path))
print(len(found))
PY
}

status=0
for ((k = 1; k <= runs; k++)); do
  for regex in "${ctest_regexes[@]}"; do
    log="$out/ctest-run$k.log"
    report="$out/ctest-run$k.xml"
    rc=0
    taskset -c "$cores" ctest --test-dir "$dir" -R "$regex" -j"$pinned_count" --timeout 600 --output-on-failure \
      --output-junit "$report" >"$log" 2>&1 || rc=$?
    failed=0
    if [ "$rc" -ne 0 ]; then failed=$(list_failures "$report" junit ctest "$k" "$log"); status=1; fi
    echo "run $k ctest -R '$regex': $(grep -E 'tests passed|tests failed' "$log" | tail -1) (failed: $failed)"
  done
  if [ ${#vitest_paths[@]} -gt 0 ]; then
    log="$out/vitest-run$k.log"
    report="$out/vitest-run$k.json"
    rc=0
    (cd ui && QUILLMAR_TEST_RUN_ID="$(basename "$out")-run$k" taskset -c "$cores" npx vitest run "${vitest_paths[@]}" --reporter=default --reporter=json \
      --outputFile.json="$report") >"$log" 2>&1 || rc=$?
    failed=0
    if [ "$rc" -ne 0 ]; then failed=$(cd ui && list_failures "$report" vitest vitest "$k" "$log"); status=1; fi
    echo "run $k vitest ${vitest_paths[*]}: $(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^ +Tests ' | tail -1 | sed 's/^ *//') (failed: $failed)"
  fi
done

if [ -s "$out/failures.txt" ]; then
  echo
  echo "repeat_tests: failures (each output in the file named after it):"
  cut -f1 "$out/failures.txt" | sort | uniq -c | sort -rn
  while IFS=$'\t' read -r what path; do
    echo
    echo "=== $what"
    tail -n 60 "$path"
    echo
  done <"$out/failures.txt"
else
  echo "repeat_tests: every run passed"
fi
exit "$status"
