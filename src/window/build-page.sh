#!/bin/sh
# Builds the page in the folder $1 into $1/dist, installing its locked
# packages first when they are missing or older than package-lock.json, and
# touches $2 when done.
set -eu
cd "$1"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build --silent
touch "$2"
