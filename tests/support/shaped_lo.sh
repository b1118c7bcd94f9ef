#!/bin/sh
# Runs a command in a network namespace of its own whose loopback carries RATE bytes per second
# through a drop-tail queue of QUEUE bytes (tc tbf, 1500-byte packets), as a slow uplink does;
# the command finds the rate in TAVIK_SHAPED_LINK_BPS. Exits 77 (skipped) where the machine
# does not allow a namespace or shaping (needs root, iproute2 and the sch_tbf module).
#
#   shaped_lo.sh RATE QUEUE COMMAND [ARG...]
rate=$1
queue=$2
shift 2
if ! unshare -n true 2>/dev/null; then
    echo "shaped_lo: skipped: cannot create a network namespace here" >&2
    exit 77
fi
if ! command -v tc >/dev/null 2>&1; then
    echo "shaped_lo: skipped: tc (iproute2) is not installed" >&2
    exit 77
fi
export TAVIK_SHAPED_LINK_BPS="$rate"
exec unshare -n sh -c '
    ip link set lo mtu 1500 up &&
    tc qdisc add dev lo root tbf rate "$((8 * $TAVIK_SHAPED_LINK_BPS))bit" burst 1600 limit "$0" || {
        echo "shaped_lo: skipped: cannot shape the loopback" >&2
        exit 77
    }
    exec "$@"' "$queue" "$@"
