#!/usr/bin/env bash
# The plug-in keeps per-thread state in thread-specific data only: in a
# library loaded with dlopen, thread-local variables go through
# __tls_get_addr, whose bookkeeping can fault the sanitizer builds' leak
# check at the host's exit. Fails naming each thread-local variable in the
# plug-in's sources.
#   no_thread_local.sh SOURCE_DIR
cd "${1:?source dir}" || exit 2
hits=$(grep -rn -E '\b(thread_local|__thread)\b' --include='*.cpp' --include='*.h' --include='*.c' \
  common rpc nfs3 nfs41 plugin | grep -v -E '^[^:]+:[0-9]+:\s*(//|/?\*)')
if [ -n "$hits" ]; then
  echo "$hits"
  echo "thread-local variables in the plug-in: use thread-specific data (common/thread_state.h)"
  exit 1
fi
echo "plug-in: no thread-local variables"
