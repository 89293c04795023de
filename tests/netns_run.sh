#!/bin/sh
# Runs a command inside a private user and network namespace with only the
# loopback interface up: port 111 is free whatever runs on the machine,
# and nothing the command does reaches beyond this namespace.
exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' netns "$@"
