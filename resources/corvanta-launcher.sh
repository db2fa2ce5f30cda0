#!/bin/sh
# Starts the player from its own folder, where its list and picture live.
exec "$(dirname "$(readlink -f "$0")")/../lib/corvanta/Corvanta" "$@"
