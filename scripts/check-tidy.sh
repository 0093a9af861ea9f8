#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the C++ translation units of build/compile_commands.json
# that lie in this repository (the three programs, common/, tools/, tests and benchmarks) and
# that a change could affect: those that include a file changed since the merge base with the
# main branch (committed or not). A change to .clang-tidy or a CMake file affects every unit.
# scripts/build.sh makes the compile database and the generated files the units include.
#   bash scripts/check-tidy.sh          affected units that have not passed as they are now
#   bash scripts/check-tidy.sh --all    every unit (what a scheduled run does)
# The main branch is VEXAL_TIDY_BASE if set, else origin/main, else main; without a merge base
# with it (a shallow clone), every unit is checked.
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
mkdir -p "$passed"
all=0
[ "${1:-}" = "--all" ] && all=1

# The files changed since the merge base with the main branch, or "*" for every unit.
changed_list=$(mktemp)
trap 'rm -f "$changed_list"' EXIT
if ((all)); then
  echo "*" >"$changed_list"
  scope="every unit"
else
  base_ref=${VEXAL_TIDY_BASE:-}
  if [ -z "$base_ref" ]; then
    for ref in origin/main main; do
      if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then base_ref=$ref; break; fi
    done
  fi
  if [ -n "$base_ref" ] && base=$(git merge-base HEAD "$base_ref" 2>/dev/null); then
    { git diff --name-only "$base" --; git ls-files --others --exclude-standard; } | sort -u >"$changed_list"
    scope="the units $(wc -l <"$changed_list") files changed since the merge base with $base_ref reach"
  else
    echo "*" >"$changed_list"
    scope="every unit (no merge base with ${base_ref:-a main branch})"
  fi
fi

# One line per unit: its stamp (a hash of what its result depends on), whether a change since the
# merge base reaches it (1 or 0), then its file.
root=$(pwd)
mapfile -t units < <(python3 - "$db" "$root" "$changed_list" <<'PY'
import hashlib, json, os, shlex, subprocess, sys
db, root, changed_list = sys.argv[1], sys.argv[2], sys.argv[3]
changed = set(os.path.join(root, f) for f in open(changed_list).read().split())
# A changed rule set or build description can change the findings of every unit.
everything = os.path.join(root, "*") in changed or any(
    os.path.basename(f) in (".clang-tidy", "CMakeLists.txt") or f.endswith(".cmake") for f in changed)
changed_header = any(f.endswith((".h", ".hpp", ".inc")) for f in changed)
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
        reached = f in changed or changed_header
    else:
        paths = [os.path.normpath(os.path.join(e["directory"], d)) for d in deps]
        for d in paths:
            h.update(file_hash(d).encode())
        reached = f in changed or any(d in changed for d in paths)
    print(h.hexdigest(), "1" if everything or reached else "0", f)
PY
)

# An explicit --all checks every unit again; otherwise a unit that passed as it is now is not
# checked again.
todo=()
for u in "${units[@]}"; do
  stamp=${u%% *}
  rest=${u#* }
  reached=${rest%% *}
  file=${rest#* }
  ((reached)) || continue
  ((!all)) && [ -f "$passed/$stamp" ] && continue
  todo+=("$stamp $file")
done
echo "clang-tidy: ${#todo[@]} of ${#units[@]} units to check ($scope)"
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
