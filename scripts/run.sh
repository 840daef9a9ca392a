#!/usr/bin/env bash
# A whole session on this computer, with nothing else needed: installs what is missing, builds,
# starts the test servers (HTTP API and signalling on one address, over TLS with a throw-away
# CA, and coturn on a loopback address of its own), a console host on the invented desktop,
# signs a test technician in with --entrar (the TOTP code from the test account's secret), runs
# the console viewer against the host's number for some seconds, and takes a picture of the
# remote screen with a two-line script.
#
#   bash scripts/run.sh [OUTPUT_FOLDER] [SECONDS]
#
# Makes a new folder of its own inside OUTPUT_FOLDER (run-out by default), named after the
# moment of the run, and leaves there: transcript.txt (host, viewer and script lines),
# entrar.txt, equipo.txt, visor.txt, guion.txt, pantalla.png and the servers' own logs. Nothing
# else in OUTPUT_FOLDER is touched. Exits with the viewer's status. TARVIX_CONSTRUIDO names a
# build folder already made, whose programs are run as they are (scripts/lib/servers.bash).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
parent=${1:-$top/run-out}
seconds=${2:-8}
mkdir -p "$parent"
out=$(mktemp -d "$(cd "$parent" && pwd)/tarvix-$(date +%Y%m%d-%H%M%S).XXXX")
cd "$top"

bash scripts/deps.sh
source "$top/scripts/lib/servers.bash"
tvx_build
tarvix=$(tvx_build_dir)/tarvix

work=$(mktemp -d /tmp/tarvix-run.XXXXXX)
logs=$out
finish() {
  tvx_stop_servers
  rm -rf "$work"
}
trap finish EXIT
echo "salida en $out"
tvx_start_servers

# The technician signs in; the first sign-in sets the authenticator up.
TARVIX_CLAVE=$tvx_password "$tarvix" --entrar "$tvx_email" --testigo "$work/testigo" \
  --servidor "$api" --codigo "$(oathtool --totp -b "$tvx_totp_secret")" | tee "$out/entrar.txt"

# The host: an invented desktop that lets everyone in.
mkdir -p "$work/equipo" "$work/visor"
"$tarvix" --equipo-inventado --tam 1280x720 --modo escribir --aceptar --datos "$work/equipo" \
  --carpeta-archivos "$work/equipo/recibidos" --servidor "$server" --clave-servidor "$server_key" \
  >"$out/equipo.txt" 2>&1 &
tvx_pids+=($!)
id=""
for _ in $(seq 100); do
  id=$(sed -n 's/.*ID de este equipo: \([0-9 ]*\)$/\1/p' "$out/equipo.txt" | tr -d ' ')
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || { echo "el equipo no se conecta:" >&2; cat "$out/equipo.txt" >&2; exit 1; }
echo "equipo en línea con el ID $id"

# The viewer: inside for some seconds, asking for the time-code strip and moving the pointer;
# its lines are shown as they come.
status=0
set +e
"$tarvix" --visor "$id" --testigo "$work/testigo" --datos "$work/visor" --servidor "$server" \
  --segundos "$seconds" --tira --mover --carpeta-archivos "$work/visor/recibidos" 2>&1 |
  tee "$out/visor.txt"
status=${PIPESTATUS[0]}

# A picture of the remote screen, through the script runner.
printf 'espera 2\ncaptura %s\n' "$out/pantalla.png" >"$work/foto.guion"
"$tarvix" --visor "$id" --testigo "$work/testigo" --datos "$work/visor" --servidor "$server" \
  --guion "$work/foto.guion" 2>&1 | tee "$out/guion.txt"
script_status=${PIPESTATUS[0]}
set -e
[ "$status" = 0 ] && status=$script_status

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
