#!/usr/bin/env bash
# Starts the player against the console simulator. Grows as the pieces land.
set -euo pipefail
build=${1:-build}
echo "The player is not built yet: this tree has the engine runtime so far."
echo "Tests: make test"
