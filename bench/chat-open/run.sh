#!/usr/bin/env bash
# Opening stored conversations in the real window: switching between two of
# 2 MB, the first opening after start against the next, and 0.1 / 1 / 10 MB
# against a raw read and the page's JSON.parse (bench/chat-open/run.mjs).
#   bench/chat-open/run.sh [rounds]   (default 5; build folder: VEXAL_BUILD_DIR)
exec "$(dirname "$0")/../page-run.sh" chat-open "$@"
