#!/usr/bin/env bash
# The web process's memory: a 200-message conversation opened, against the
# process before it; and over a long stretch of chat (1,500 turns in 75
# conversations by default, about 30 minutes), against its size after warm-up
# (bench/page-memory/run.mjs).
#   bench/page-memory/run.sh [rounds] [turns] [conversations]   (default 3, 1500, 75; build folder: VEXAL_BUILD_DIR)
# PAGE_MEMORY_STDERR=FILE keeps the program's stderr (its home is removed at the end): with
# JSC_logGC=1 the web process prints each collection of the engine there, with the heap's size
# before and after it.
exec "$(dirname "$0")/../page-run.sh" page-memory "$@"
