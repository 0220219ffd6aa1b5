# Starting kviron-sim from a script (sourced by ./run, tools/demo.sh and the end-to-end tests):
#
#   sim_start PID_VAR DIR COMMAND [ARGS...]
#
# runs COMMAND ARGS (kviron-sim itself, or a command such as env that becomes it) in the
# background with its standard output in DIR/sim.out and its standard error in DIR/sim.err, sets
# the variable PID_VAR (a name, also an array element such as "PIDS[2]") to its process id at
# once, so that the caller's cleanup can stop it whatever happens next, and waits at most 10 s for
# its line "Готов". Returns 0 once that line is there. Otherwise returns 1 with SIM_START_ERROR
# saying why ("ended at start" or "did not get ready within 10 s"); the caller reports it with
# what the simulator printed (DIR/sim.err) and stops it.
SIM_START_ERROR=

sim_start() {
    local sim_start_var=$1 sim_start_dir=$2 sim_start_deadline
    shift 2
    SIM_START_ERROR=
    "$@" > "$sim_start_dir/sim.out" 2> "$sim_start_dir/sim.err" &
    printf -v "$sim_start_var" '%s' "$!"
    # In microseconds of the wall clock.
    sim_start_deadline=$((${EPOCHREALTIME/[.,]/} + 10000000))
    while [ "${EPOCHREALTIME/[.,]/}" -lt "$sim_start_deadline" ]; do
        grep -q '^Готов$' "$sim_start_dir/sim.out" 2> /dev/null && return 0
        if ! kill -0 "${!sim_start_var}" 2> /dev/null; then
            # It may have printed the line just before it ended.
            grep -q '^Готов$' "$sim_start_dir/sim.out" 2> /dev/null && return 0
            SIM_START_ERROR="ended at start"
            return 1
        fi
        sleep 0.1
    done
    grep -q '^Готов$' "$sim_start_dir/sim.out" 2> /dev/null && return 0
    SIM_START_ERROR="did not get ready within 10 s"
    return 1
}
