#!/usr/bin/env bash
# The test servers of a session by hand, in the foreground until Ctrl+C: the HTTP API with the
# test account and the signalling server behind it on one address, and coturn (on a loopback
# address of its own), all trusting a throw-away CA. Installs what is missing and builds first.
# Prints the lines to paste in other terminals: the technician's sign-in, a console host, a
# console viewer, the same viewer with a script, and the main window.
#
#   bash scripts/servers.sh [FOLDER]
#
# Each run's files (CA, token, data folders, logs) go into a new folder of its own inside
# FOLDER, which is kept; without FOLDER, a folder under /tmp that is removed at the end. That
# folder's sesion.sh sets SSL_CERT_FILE and the shell variables tvx_api, tvx_servidor, tvx_clave
# and tvx_sesion, which the printed lines (the README's own) use.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
source "$top/scripts/lib/servers.bash"

if [ $# -gt 0 ]; then
  mkdir -p "$1"
  work=$(mktemp -d "$(cd "$1" && pwd)/tarvix-servidores.XXXXXX")
  keep=1
else
  work=$(mktemp -d /tmp/tarvix-servidores.XXXXXX)
  keep=0
fi
logs=$work
finish() {
  tvx_stop_servers
  if [ "$keep" = 0 ]; then rm -rf "$work"; else echo "los archivos de la sesión quedan en $work"; fi
}
trap finish EXIT
trap 'exit 130' INT TERM

tvx_build
tvx_start_servers
mkdir -p "$work/equipo" "$work/visor"
printf 'espera 2\ncaptura %s\n' "$work/pantalla.png" >"$work/pasos.txt"
{
  printf 'export SSL_CERT_FILE=%q\n' "$work/ca.pem"
  printf 'tvx_api=%q\n' "$api"
  printf 'tvx_servidor=%q\n' "$server"
  printf 'tvx_clave=%q\n' "$server_key"
  printf 'tvx_sesion=%q\n' "$work"
} >"$work/sesion.sh"

# The program as these lines name it: the README's build/tarvix, or the build folder given.
tarvix=$(printf '%q' "$build/tarvix")
cat <<EOT

Servidores de prueba en marcha; Ctrl+C los para.
  API y señalización: $api (registros en $logs/api.log y $logs/servidor.log)
  clave del servidor: $server_key
  relay:              ${relay:-ninguno} (UDP 3478)
  cuenta:             $tvx_name ($tvx_org): $tvx_email, contraseña $tvx_password, secreto TOTP $tvx_totp_secret

En cada terminal, primero:
cd $(printf '%q' "$top")
source $(printf '%q' "$work/sesion.sh")

El técnico entra una vez (deja su sesión en el testigo):
TARVIX_CLAVE=$tvx_password $tarvix --entrar $tvx_email --testigo "\$tvx_sesion/testigo" --servidor "\$tvx_api" --codigo "\$(oathtool --totp -b $tvx_totp_secret)"

El equipo del cliente, con un escritorio inventado que deja entrar a todos:
$tarvix --equipo-inventado --aceptar --datos "\$tvx_sesion/equipo" --servidor "\$tvx_servidor" --clave-servidor "\$tvx_clave"

El técnico, con el número que escribe el equipo (el primero es 123456789):
$tarvix --visor 123456789 --testigo "\$tvx_sesion/testigo" --datos "\$tvx_sesion/visor" --servidor "\$tvx_servidor" --segundos 10

El mismo visor llevado por un guion (tarvix --ayuda-guion da los pasos):
$tarvix --visor 123456789 --testigo "\$tvx_sesion/testigo" --datos "\$tvx_sesion/visor" --servidor "\$tvx_servidor" --guion "\$tvx_sesion/pasos.txt"

La ventana principal (Iniciar sesión con la cuenta de arriba; el número del equipo la conecta):
$tarvix --servidor "\$tvx_servidor" --clave-servidor "\$tvx_clave" --datos "\$tvx_sesion/ventana"

EOT
# Until Ctrl+C, or until one of the servers ends.
wait -n "${tvx_pids[@]}" || true
echo "un servidor de prueba se ha parado; se paran todos" >&2
