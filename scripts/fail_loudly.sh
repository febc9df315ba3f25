# Sourced first by every script in scripts/: a command that fails ends the
# script (errexit, with pipefail and nounset) and prints one line naming the
# script, the step it was in and the command, so that no failure is silent.
# A script names its steps by setting `step` and its own name in
# `script_name`. A failure inside a command substitution or a subshell is
# reported once, by the script itself; commands whose status is tested (`if`,
# `|| continue`) fail quietly, as they are meant to. A command run through
# `run` is named as it ran, its variables expanded, rather than as the
# script's text has it.
set -Eeuo pipefail
step="start"
ran=""
run() {
  ran=$(printf '%q ' "$@")
  "$@"
}
report_failure() {
  local rc=$1 command=$2
  if [ "$BASHPID" != "$$" ]; then
    return 0
  fi
  if [ "$command" = '"$@"' ] && [ -n "$ran" ]; then
    command=${ran% }
  fi
  printf '%s: %s failed (exit %s): %s\n' "$script_name" "$step" "$rc" "$command" >&2
}
trap 'report_failure $? "$BASH_COMMAND"' ERR
