# Sourced by the scripts that build the program (scripts/test, run-desktop,
# demo, screenshots, package): the one configuration of the main build, so
# that each of them finds the others' build up to date rather than
# rebuilding it with other flags. Line tables (-g1) are all the debug
# information a failing test's report uses, at a fraction of -g's time.

# tovara_configure DIR [CMAKE ARGS...]: configures the main build in DIR
# (Ninja, RelWithDebInfo at -O2 -g1, through ccache when there is one).
tovara_configure() {
  local dir=$1
  shift
  local launcher=()
  command -v ccache >/dev/null 2>&1 &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$(dirname "${BASH_SOURCE[0]}")/.." -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "$@"
}
