#!/usr/bin/env bash
# Checks the unit file with systemd-analyze verify. The unit names the installed binary; a copy
# names $1 (default: /bin/true) instead, so that the check runs before anything is installed.
#
#   bash deploy/systemd/verify.sh [BINARY]
set -euo pipefail
cd "$(dirname "$0")"
binary=${1:-/bin/true}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/bin/zolvex-driver|$binary|" zolvex-driver.service > "$work/zolvex-driver.service"
out=$(systemd-analyze verify "$work/zolvex-driver.service" 2>&1) || { echo "$out"; exit 1; }
# Unknown keys and bad values are warnings only: they fail the check here.
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "zolvex-driver.service: verified"
