#!/usr/bin/env bash
# Installs what is missing, builds quorvane and runs it in the foreground with any
# options given here (for example: bash scripts/run.sh -c /etc/quorvane.yaml).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target quorvane
exec ./build/quorvane "$@"
