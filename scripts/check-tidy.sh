#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over every C++ translation unit of build/compile_commands.json
# that lies in this repository: the three programs, common/, tools/, tests and benchmarks.
# scripts/build.sh makes the compile database and the generated files the units include.
#   bash scripts/check-tidy.sh          units whose inputs changed since they last passed
#   bash scripts/check-tidy.sh --all    every unit
# A passed unit is remembered under build/tidy-passed/ by a hash of its compile command and of
# every file it includes (from the build's dependency file, else every header of the repository),
# .clang-tidy and the clang-tidy version, so a rerun checks only what a change could affect.
# VEXAL_TIDY_JOBS sets the number of units checked at once (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-tidy >/dev/null || { echo "clang-tidy is missing (scripts/setup.sh installs it)"; exit 1; }
db=build/compile_commands.json
[ -f "$db" ] || { echo "$db is missing: run scripts/build.sh first"; exit 1; }
passed=build/tidy-passed
[ "${1:-}" = "--all" ] && rm -rf "$passed"
mkdir -p "$passed"

# One line per unit: its stamp (a hash of what its result depends on), then its file.
root=$(pwd)
mapfile -t units < <(python3 - "$db" "$root" <<'PY'
import hashlib, json, os, shlex, subprocess, sys
db, root = sys.argv[1], sys.argv[2]
hashes = {}
def file_hash(path):
    if path not in hashes:
        try:
            hashes[path] = hashlib.sha256(open(path, "rb").read()).hexdigest()
        except OSError:
            hashes[path] = "missing"
    return hashes[path]
common = hashlib.sha256()
common.update(subprocess.run(["clang-tidy", "--version"], capture_output=True).stdout)
common.update(open(".clang-tidy", "rb").read())
listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "--", "*.h", "*.hpp",
                         "*.inc", ":!:ui/**", ":!:**/node_modules/**"], capture_output=True, text=True).stdout.split()
every_header = "".join(file_hash(os.path.join(root, h)) for h in sorted(listed))
seen = set()
for e in json.load(open(db)):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if not f.startswith(root + "/") or f.startswith(root + "/build/") or f in seen:
        continue
    seen.add(f)
    command = e.get("command") or shlex.join(e.get("arguments", []))
    h = common.copy()
    h.update(command.encode())
    h.update(file_hash(f).encode())
    # The compiler's own list of what the unit includes, when the build wrote one.
    words = shlex.split(command)
    deps = None
    if "-o" in words:
        depfile = os.path.join(e["directory"], words[words.index("-o") + 1] + ".d")
        if os.path.exists(depfile):
            text = open(depfile).read().replace("\\\n", " ")
            deps = sorted(set(w for w in text.split()[1:] if not w.endswith(":")))
    if deps is None:
        h.update(every_header.encode())
    else:
        for d in deps:
            h.update(file_hash(os.path.normpath(os.path.join(e["directory"], d))).encode())
    print(h.hexdigest(), f)
PY
)

todo=()
for u in "${units[@]}"; do
  stamp=${u%% *}
  [ -f "$passed/$stamp" ] || todo+=("$u")
done
echo "clang-tidy: ${#todo[@]} of ${#units[@]} units to check"
((${#todo[@]})) || exit 0

check_one() {
  local stamp=${1%% *} file=${1#* } out
  if out=$(clang-tidy -p build --quiet "$file" 2>&1); then
    : >"build/tidy-passed/$stamp"
  else
    # Only the findings and their notes; not the counts of suppressed warnings.
    printf '%s\n' "$out" | grep -v -E '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$|^Suppressed |^Use -header-filter|^Error while processing' >&2
    return 1
  fi
}
export -f check_one
if printf '%s\0' "${todo[@]}" | xargs -0 -n1 -P"${VEXAL_TIDY_JOBS:-$(nproc)}" bash -c 'check_one "$0"'; then
  echo "clang-tidy: no findings"
else
  echo "clang-tidy: findings above (fix them, or narrow .clang-tidy with the reason)"
  exit 1
fi
