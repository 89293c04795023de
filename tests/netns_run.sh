#!/bin/sh
# Runs a command inside a private user and network namespace with only the
# loopback interface up: port 111 is free whatever runs on the machine,
# and nothing the command does reaches beyond this namespace. The command
# runs as user 1001 and group 2002 with the namespace's capabilities kept,
# so the files it makes have an owner and a group that tell apart.
exec unshare --user --map-user=1001 --map-group=2002 --keep-caps --net \
  sh -c 'ip link set lo up && exec "$@"' netns "$@"
