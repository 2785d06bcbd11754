#!/bin/sh
# Installs the client library from a build folder into a fresh prefix and builds the example
# client against the installed header and library through pkg-config, as a project outside
# this tree would.
#   build-example-client.sh BUILD_DIR OUT_DIR [CC [CFLAGS [LIBS]]]
# Leaves OUT_DIR/prefix (the install) and OUT_DIR/tavo_example_client.
set -eu
build=$1
out=$2
cc=${3:-cc}
extra=${4:-}
libs=${5:-}
src=$(cd "$(dirname "$0")/.." && pwd)

cmake --install "$build" --prefix "$out/prefix" >/dev/null
pc_dir=$(find "$out/prefix" -name tavo-client.pc -printf '%h\n' | head -n 1)
if [ -z "$pc_dir" ]; then
  echo "build-example-client: no tavo-client.pc installed" >&2
  exit 1
fi
export PKG_CONFIG_PATH="$pc_dir"
pkg-config --exists tavo-client
libdir=$(pkg-config --variable=libdir tavo-client)
# shellcheck disable=SC2086,SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $extra \
  $(pkg-config --cflags tavo-client) "$src/examples/tavo_example_client.c" \
  -o "$out/tavo_example_client" $(pkg-config --libs tavo-client) -Wl,-rpath,"$libdir" $libs
