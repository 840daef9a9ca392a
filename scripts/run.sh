#!/usr/bin/env bash
# A whole session on this computer, with nothing else needed: installs what is missing, builds,
# starts the test servers (HTTP API and signalling, over TLS with a throw-away CA) and coturn on
# loopback, a console host on the invented desktop, signs a test technician in with --entrar
# (the TOTP code from the test account's secret), runs the console viewer against the host's
# number for some seconds, and takes a picture of the remote screen with a two-line script.
#
#   bash scripts/run.sh [OUTPUT_FOLDER] [SECONDS]
#
# Leaves in OUTPUT_FOLDER (run-out by default): transcript.txt (host and viewer lines),
# equipo.txt, visor.txt, guion.txt, pantalla.png and the servers' own logs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/run-out}" && cd "${1:-$top/run-out}" && pwd)
seconds=${2:-8}
cd "$top"

bash scripts/deps.sh
build=${TARVIX_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarvix tarvix_server tarvix_apiserver
tarvix=$top/$build/tarvix

work=$(mktemp -d /tmp/tarvix-run.XXXXXX)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
rm -f "$out"/*.txt "$out"/*.png "$out"/*.log

# A throw-away CA and a certificate for 127.0.0.1; every program of the run trusts only it.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tarvix prueba" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/san.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/san.cnf" -out "$work/server.pem" 2>/dev/null
export SSL_CERT_FILE=$work/ca.pem

# Waits for a ports file ("PORT CONTROL_PORT") and prints the port.
port_of() {
  for _ in $(seq 100); do
    if [ -s "$1" ]; then cut -d' ' -f1 "$1"; return 0; fi
    sleep 0.1
  done
  echo "no arranca: $1" >&2
  return 1
}

# The HTTP API with the test account (ana@example.com, TOTP secret JBSWY3DPEHPK3PXP).
secret=JBSWY3DPEHPK3PXP
"$build/tests/tarvix_apiserver" --cert "$work/server.pem" --key "$work/server.key" \
  --ports-file "$work/api.ports" --totp-secret "$secret" >"$out/api.log" 2>&1 &
pids+=($!)
api=https://127.0.0.1:$(port_of "$work/api.ports")

# The technician signs in; the first sign-in sets the authenticator up.
TARVIX_CLAVE=clave-de-prueba "$tarvix" --entrar ana@example.com --testigo "$work/testigo" \
  --servidor "$api" --codigo "$(oathtool --totp -b "$secret")" | tee "$out/entrar.txt"
token=$(cat "$work/testigo")

# coturn on loopback with the relay secret the signalling server hands out.
turn_secret=$(openssl rand -hex 16)
if command -v turnserver >/dev/null; then
  turnserver -n --listening-ip=127.0.0.1 --listening-port=3478 --relay-ip=127.0.0.1 \
    --use-auth-secret --static-auth-secret="$turn_secret" --realm=tarvix \
    --no-tls --no-dtls --no-cli --log-file=stdout --simple-log >"$out/coturn.log" 2>&1 &
  pids+=($!)
fi

# The signalling server accepts the technician's token and signs tickets with its own key.
"$build/tests/tarvix_server" --cert "$work/server.pem" --key "$work/server.key" \
  --ports-file "$work/server.ports" --token "$token" --turn-secret "$turn_secret" \
  --turn-relay 127.0.0.1 >"$out/servidor.log" 2>&1 &
pids+=($!)
server=wss://127.0.0.1:$(port_of "$work/server.ports")
key=""
for _ in $(seq 50); do
  key=$(sed -n 's/^clave del servidor \([0-9]*\) \(.*\)$/\1:\2/p' "$out/servidor.log")
  [ -n "$key" ] && break
  sleep 0.1
done
[ -n "$key" ] || { echo "el servidor de pruebas no da su clave" >&2; exit 1; }

# The host: an invented desktop that lets everyone in.
mkdir -p "$work/equipo" "$work/visor"
"$tarvix" --equipo-inventado --tam 1280x720 --modo escribir --aceptar --datos "$work/equipo" \
  --carpeta-archivos "$work/equipo/recibidos" --servidor "$server" --clave-servidor "$key" \
  >"$out/equipo.txt" 2>&1 &
pids+=($!)
id=""
for _ in $(seq 100); do
  id=$(sed -n 's/.*ID de este equipo: \([0-9 ]*\)$/\1/p' "$out/equipo.txt" | tr -d ' ')
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || { echo "el equipo no se conecta:" >&2; cat "$out/equipo.txt" >&2; exit 1; }
echo "equipo en línea con el ID $id"

# The viewer: inside for some seconds, asking for the time-code strip and moving the pointer.
status=0
"$tarvix" --visor "$id" --testigo "$work/testigo" --datos "$work/visor" --servidor "$server" \
  --segundos "$seconds" --tira --mover --carpeta-archivos "$work/visor/recibidos" \
  >"$out/visor.txt" 2>&1 || status=$?
cat "$out/visor.txt"

# A picture of the remote screen, through the script runner.
printf 'espera 2\ncaptura %s\n' "$out/pantalla.png" >"$work/foto.guion"
"$tarvix" --visor "$id" --testigo "$work/testigo" --datos "$work/visor" --servidor "$server" \
  --guion "$work/foto.guion" >"$out/guion.txt" 2>&1 || status=$?
cat "$out/guion.txt"

{
  echo "== equipo"
  cat "$out/equipo.txt"
  echo "== visor"
  cat "$out/visor.txt"
  echo "== guion"
  cat "$out/guion.txt"
} >"$out/transcript.txt"
echo "transcripción en $out/transcript.txt"
[ -f "$out/pantalla.png" ] && echo "imagen del equipo en $out/pantalla.png"
exit "$status"
