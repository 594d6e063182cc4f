#!/usr/bin/env bash
# Layer rules, checked over the sources:
# - toolkit headers (GTK, WebKit, FUSE) belong to the adapters in platform/ only;
# - Linux system headers belong to platform/os only;
# - the raw SQLite header belongs to db/ only (everything else goes through db::Connection);
# - a library includes only headers of libraries it links, directly or through their links;
#   no library links itself through its links, nor a library of a folder that the root
#   CMakeLists.txt adds after its own.
set -euo pipefail
cd "$(dirname "$0")/.."

# Files allowed a Linux system header besides platform/os: tests and test support that
# drive real processes or damage files on purpose, and the drive's tests, which reach the
# mount through the very system calls (open flags, appends, truncation) they check.
posix_allowed=(
  platform/testsupport/include/quillmar/testsupport/headless.h
  platform/testsupport/src/headless.cpp
  platform/testsupport/src/mounts.cpp
  lifecycle/tests/recovery_test.cpp
  notes/tests/write_cache_test.cpp
  app/tests/app_test.cpp
  crypto/tests/chunk_file_test.cpp
  folders/tests/unprivileged.h
  drive/tests/drive_fixture.h
  drive/tests/drive_namespace_test.cpp
  drive/tests/drive_handles_test.cpp
  drive/tests/drive_store_test.cpp
  drive/tests/drive_page_cache_test.cpp
  drive/tests/drive_names_test.cpp
)
# Files allowed the raw SQLite header besides db/: a test that reads the connection's own
# cache counters to see that a helper really scanned the table.
sqlite_allowed=(
  notes/tests/listing_replies_test.cpp
)

sources() {
  grep -rnE "$1" --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' . 2>/dev/null \
    | sed 's|^\./||' | grep -vE "^($2)/" || true
}
# Drops the hits in the listed files.
without() {
  local hits="$1"
  shift
  for f in "$@"; do hits=$(printf '%s\n' "$hits" | grep -vF "$f:" || true); done
  printf '%s' "$hits"
}

status=0
report() {
  if [ -n "$2" ]; then
    echo "$1:" >&2
    echo "$2" >&2
    status=1
  fi
}

report "toolkit headers outside platform/" \
  "$(sources '#include\s*[<"](gtk/|webkit2?/|glib\.h|gio/|fuse3?/|fuse_lowlevel\.h|fuse\.h)' \
    'platform|build[^/]*|node_modules|third_party')"

posix='#include\s*[<"]((unistd|fcntl|dirent|poll|spawn|signal|pwd|grp|termios|ucontext|pthread|semaphore|netdb|dlfcn|sched|syslog|utime)\.h|(sys|linux|netinet|arpa)/)'
report "Linux system headers outside platform/os" \
  "$(without "$(sources "$posix" 'platform/os|bench|build[^/]*|node_modules|third_party')" "${posix_allowed[@]}")"

report "raw SQLite header outside db/" \
  "$(without "$(sources '#include\s*[<"]sqlite3\.h[>"]' 'db|bench|build[^/]*|node_modules|third_party')" "${sqlite_allowed[@]}")"

# Python reads the link graph out of the CMakeLists.txt files.
links_rc=0
links=$(python3 - <<'PY'
# Each library of ours (quillmar_library) may include only the headers of itself and of the
# libraries it links, directly or through their links. The link graph is read from the
# CMakeLists.txt files (quillmar_library, add_library, target_link_libraries); a header
# belongs to the library whose exported include folder holds it. A loadable module links
# none of our libraries on purpose (its references bind to the program's copies when it is
# opened): the include folders it names stand for its links.
import os
import re
import sys

SKIP = re.compile(r'^(build[^/]*|node_modules|third_party|ui|bench)(/|$)')
KEYWORDS = {'PUBLIC', 'PRIVATE', 'INTERFACE', 'PUBLIC_DEPS', 'DEPS', 'PUBLIC_LIBS', 'PRIVATE_LIBS', 'SOURCES',
            'STATIC', 'SYSTEM', 'LIBS'}


def calls(text):
    """The commands of a CMake file in order, as (name, arguments), comments dropped."""
    text = re.sub(r'#[^\n]*', '', text)
    out, pos = [], 0
    for m in re.finditer(r'\b([A-Za-z_][A-Za-z0-9_]*)\s*\(', text):
        if m.start() < pos:
            continue
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {'(': 1, ')': -1}.get(text[i], 0)
            i += 1
        pos = i
        out.append((m.group(1).lower(), text[m.end():i - 1].split()))
    return out


def expand(args, variables, folder):
    out = []
    for a in args:
        a = a.replace('${CMAKE_CURRENT_SOURCE_DIR}', folder).replace('${PROJECT_SOURCE_DIR}', '.')
        m = re.fullmatch(r'\$\{(\w+)\}', a)
        out.extend(variables.get(m.group(1), []) if m else [a])
    return out


def sections(args, names):
    """The arguments after each keyword of `names`, by keyword."""
    got, current = {}, None
    for a in args:
        if a in KEYWORDS:
            current = a if a in names else None
            continue
        if current:
            got.setdefault(current, []).append(a)
    return got


links, include_dirs, sources, modules, module_dirs, libraries, top_folder = {}, {}, {}, set(), {}, set(), {}
for root, dirs, files in os.walk('.'):
    rel = os.path.relpath(root, '.')
    dirs[:] = sorted(d for d in dirs if not SKIP.match(os.path.normpath(os.path.join(rel, d))))
    if 'CMakeLists.txt' not in files or rel == '.':
        continue
    folder = './' + rel
    variables = {}
    for name, args in calls(open(os.path.join(root, 'CMakeLists.txt')).read()):
        args = expand(args, variables, folder)
        if name == 'set' and args:
            variables[args[0]] = args[1:]
        elif name == 'list' and len(args) > 1 and args[0] == 'APPEND':
            variables.setdefault(args[1], []).extend(args[2:])
        elif name == 'quillmar_library' and args:
            target = 'quillmar_' + args[0]
            libraries.add(target)
            top_folder[target] = rel.split(os.sep)[0]
            got = sections(args[1:], {'PUBLIC_DEPS', 'DEPS', 'SOURCES'})
            links.setdefault(target, set()).update('quillmar_' + d for d in got.get('PUBLIC_DEPS', []) + got.get('DEPS', []))
            include_dirs.setdefault(target, []).append(folder + '/include')
            if 'SOURCES' in got:
                sources[target] = [os.path.normpath(s) for s in got['SOURCES']]
            else:
                sources[target] = [os.path.normpath(folder + '/src')]
        elif name == 'add_library' and args and args[0].startswith('quillmar_'):
            links.setdefault(args[0], set())
            if args[1:2] == ['MODULE']:
                modules.add(args[0])
                sources[args[0]] = [os.path.normpath(folder + '/' + s) for s in args[2:] if s.endswith('.cpp')]
        elif name == 'target_link_libraries' and args and args[0] in links:
            links[args[0]].update(a for a in args[1:] if a.startswith('quillmar_'))
        elif name == 'target_include_directories' and args and args[0] in links:
            named = sections(args[1:], {'PUBLIC', 'INTERFACE', 'PRIVATE'})
            for d in named.get('PUBLIC', []) + named.get('INTERFACE', []):
                include_dirs.setdefault(args[0], []).append(d if d.startswith('.') else folder + '/' + d)
            if args[0] in modules:
                module_dirs.setdefault(args[0], []).extend(os.path.normpath(d) for d in named.get('PRIVATE', []))

# Which library exports each header, by the name it is included as.
owner, dir_owner = {}, {}
for target, dirs in include_dirs.items():
    for d in dirs:
        if SKIP.match(os.path.normpath(d)):
            continue
        dir_owner[os.path.normpath(d)] = target
        for root, _, files in os.walk(d):
            for f in files:
                owner[os.path.relpath(os.path.join(root, f), d)] = target


def reach(target):
    seen, todo = set(), [target]
    while todo:
        t = todo.pop()
        for d in links.get(t, ()):
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen


for module, dirs in module_dirs.items():
    links[module].update(dir_owner[d] for d in dirs if d in dir_owner)

include = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
faults = []
for target in sorted(sources):
    if target not in libraries and target not in modules:
        continue
    allowed = reach(target) | {target}
    files = []
    for s in sources[target] + [os.path.normpath(d) for d in include_dirs.get(target, []) if not SKIP.match(os.path.normpath(d))]:
        if os.path.isfile(s):
            files.append(s)
        for root, _, names in os.walk(s):
            files.extend(os.path.join(root, n) for n in names)
    for path in sorted(set(files)):
        if not path.endswith(('.h', '.hpp', '.cpp', '.cc')):
            continue
        for number, line in enumerate(open(path, errors='replace'), 1):
            m = include.match(line)
            if m and m.group(1) in owner and owner[m.group(1)] not in allowed:
                faults.append(f'{path}:{number}: {target} includes {m.group(1)} of {owner[m.group(1)]}, '
                              'which it does not link')
# No library reaches itself through its links, and none links a library of a folder that
# the root CMakeLists.txt adds after its own (it lists the folders lowest first).
order = []
for name, args in calls(open('CMakeLists.txt').read()):
    if name == 'add_subdirectory' and args:
        order.append(args[0])
    elif name == 'foreach' and args[1:2] != ['IN']:
        order.extend(args[1:])
for target in sorted(libraries):
    if target in reach(target):
        faults.append(f'{target} links itself through its links')
    for dep in sorted(links[target] & libraries):
        mine, theirs = top_folder[target], top_folder[dep]
        if mine in order and theirs in order and order.index(theirs) > order.index(mine):
            faults.append(f'{target} links {dep}, whose folder {theirs}/ the root CMakeLists.txt adds after {mine}/')
print('\n'.join(faults))
sys.exit(1 if faults else 0)
PY
) || links_rc=$?
report "includes and links out of the layer order" "$links"
if [ "$links_rc" -ne 0 ] && [ -z "$links" ]; then
  echo "the link check did not run (python3 exit $links_rc)" >&2
  status=1
fi

exit $status
