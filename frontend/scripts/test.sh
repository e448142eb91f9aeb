#!/bin/sh
# Runs the page's unit tests, installing the locked packages first when they
# are missing or older than package-lock.json.
set -eu
cd "$(dirname "$0")/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
exec npx --no-install vitest run
