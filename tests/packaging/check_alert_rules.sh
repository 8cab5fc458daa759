#!/usr/bin/env bash
# The shipped Prometheus alert rules: valid, and firing (and not firing) as their unit tests say.
# promtool is required (scripts/setup installs Debian's prometheus; CI has it).
set -euo pipefail
rules="$(cd "$(dirname "$0")/../../packaging" && pwd)"
command -v promtool >/dev/null || { echo "FAIL: promtool is not installed (scripts/setup)" >&2; exit 1; }
promtool check rules "$rules/ulm12db-alerts.yml"
cd "$rules" && promtool test rules ulm12db-alerts.test.yml
