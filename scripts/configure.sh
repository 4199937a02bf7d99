# Sourced by the scripts: `configure PRESET [CMAKE ARGS...]` configures the source tree with a preset of
# CMakePresets.json, quietly, and shows what CMake said when configuring fails. Leaves the shell in the
# source tree, where the build and test presets are found. A build folder made with another generator
# (the Makefiles of earlier checkouts) is configured afresh: CMake keeps a folder to the generator it
# was made with.
configure() {
  local preset=$1 log
  shift
  cd "$root"
  log=$(mktemp)
  if ! cmake --preset "$preset" "$@" >"$log" 2>&1; then
    if grep -q "Does not match the generator used previously" "$log" &&
       cmake --preset "$preset" --fresh "$@" >"$log" 2>&1; then
      rm -f "$log"
      return 0
    fi
    cat "$log" >&2
    rm -f "$log"
    echo "$(basename "$0"): configuring with the preset \"$preset\" failed, see above" >&2
    exit 1
  fi
  rm -f "$log"
}
