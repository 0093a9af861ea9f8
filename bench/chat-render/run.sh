#!/usr/bin/env bash
# A streamed answer in the real window against the engine's floor: the same
# text at the same pace appended to a plain block in the same window
# (bench/chat-render/run.mjs).
#   bench/chat-render/run.sh [runs] [sizes]   (default 3 runs; sizes "10000,100000"; build folder: VEXAL_BUILD_DIR)
exec "$(dirname "$0")/../page-run.sh" chat-render "$@"
