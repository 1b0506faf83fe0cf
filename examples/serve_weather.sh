#!/bin/sh
# Serves the weather model over MQTT on a private Mosquitto: starts the broker
# on a free loopback port, runs `nelvar serve`, publishes a few readings with
# mosquitto_pub and prints the advice that comes back, then stops everything.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
PYTHON=${PYTHON:-python3}
# Use the build tree's package when nelvar is not installed.
if ! "$PYTHON" -c "import nelvar.mqtt" 2>/dev/null; then
    export PYTHONPATH="$HERE/../build/python${PYTHONPATH:+:$PYTHONPATH}"
fi
for tool in mosquitto mosquitto_pub mosquitto_sub; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
        echo "serve_weather.sh: $tool is missing; install Mosquitto (make deps does)" >&2; exit 1; }
done
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)

WORK=$(mktemp -d)
PIDS=""
cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
    for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
# Also when killed or when the reader of our output goes away (| head).
trap 'cleanup; trap - EXIT; exit 1' INT TERM HUP PIPE

PORT=$("$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$PORT" > "$WORK/mosquitto.conf"
"$MOSQUITTO" -c "$WORK/mosquitto.conf" 2>"$WORK/mosquitto.log" &
PIDS="$!"
"$PYTHON" -c "
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(('127.0.0.1', $PORT), 0.2).close(); sys.exit(0)
    except OSError:
        time.sleep(0.025)
sys.exit('mosquitto did not start')"
echo "Mosquitto on 127.0.0.1:$PORT"

"$PYTHON" -m nelvar serve "$HERE/weather.nelvar" --broker "127.0.0.1:$PORT" &
PIDS="$! $PIDS"
# serve publishes its targets once it is subscribed to its sources: wait for them.
mosquitto_sub -p "$PORT" -t 'nelvar/advice/#' -C 2 -W 30 >/dev/null
mosquitto_sub -p "$PORT" -t 'nelvar/advice/#' -v &
PIDS="$! $PIDS"
sleep 0.3

reading() {  # topic payload
    echo "publish $1 $2"
    mosquitto_pub -p "$PORT" -t "nelvar/weather/$1" -m "$2"
    sleep 0.3
}
reading sky '{"probabilities": [0.0, 1.0]}'
reading temperature '{"value": [3.5]}'
reading rain '{"value": [0.8], "timestamp": '"$(date +%s)"'}'
reading rain 0.1
reading temperature '[12]'
reading rain 'not json'   # dropped and logged by serve
