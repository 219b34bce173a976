#!/bin/bash
# standin-hash.sh: the hash that names the current notebook stand-in (the first 12 hex digits of
# the SHA-256 of notebook-standin.py and of the image script), put on the demo images as the label
# tessivar.standin.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
cat "$HERE/notebook-standin.py" "$HERE/build-test-image.sh" | sha256sum | cut -c1-12
