#!/usr/bin/env bash
# The library's ABI against the baseline in abi/ (see abi/abi.sh for how to update it).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash abi/abi.sh check
