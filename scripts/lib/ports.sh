# The loopback ports the programs share, from config/ports.json (their one source; the
# programs and the page read it too). Sourced:  port=$(vexal_port backend|bridge|devServer)
vexal_port() {
  local file port
  file="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/config/ports.json"
  port=$(sed -n "s/^ *\"$1\": *\([0-9][0-9]*\),\{0,1\} *\$/\1/p" "$file")
  if [ -z "$port" ]; then
    echo "no port \"$1\" in $file" >&2
    return 1
  fi
  echo "$port"
}
