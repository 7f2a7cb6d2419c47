# Stage times, sourced by scripts/test and scripts/run: `stage <name>` starts
# a stage (ending the one before), `stages_end` ends the last and prints each
# stage's wall time. With WENDRAL_STAGE_TIMES naming a file (.ci/run sets
# one), each ended stage is added to it as "<seconds> <script>: <name>", so
# that a run of both scripts can print all its stages at the end.

stage_name=""
stage_began=0
stage_lines=()

# mm:ss
stage_clock() { printf '%d:%02d' "$(($1 / 60))" "$(($1 % 60))"; }

stage_end() {
  [ -n "${stage_name}" ] || return 0
  local took=$((SECONDS - stage_began))
  echo "-- ${stage_name}: $(stage_clock "${took}")"
  stage_lines+=("$(printf '  %-34s %6s' "${stage_name}" "$(stage_clock "${took}")")")
  if [ -n "${WENDRAL_STAGE_TIMES:-}" ]; then
    echo "${took} $(basename "$0"): ${stage_name}" >>"${WENDRAL_STAGE_TIMES}"
  fi
  stage_name=""
}

stage() {
  stage_end
  stage_name="$1"
  stage_began="${SECONDS}"
  echo "== $1"
}

stages_end() {
  stage_end
  echo "stage times (wall, m:ss):"
  printf '%s\n' "${stage_lines[@]}"
}
