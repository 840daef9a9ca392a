#!/usr/bin/env bash
# The test servers of a session by hand, in the foreground until Ctrl+C: the HTTP API with the
# test account, the signalling server and coturn (on a loopback address of their own), all
# trusting a throw-away CA. Prints the exact lines to paste in other terminals: the CA for
# SSL_CERT_FILE, the technician's sign-in, a console host and a console viewer.
#
#   bash scripts/servers.sh [FOLDER]
#
# The session's files (CA, token, data folders) go into a new folder inside FOLDER, which is
# kept; without FOLDER, a folder under /tmp that is removed at the end. FOLDER/sesion.sh (and
# sesion.sh in the session's folder) sets SSL_CERT_FILE and the shell variables tvx_api,
# tvx_servidor, tvx_clave and tvx_sesion, so that the README's lines can be pasted as they are.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVIX_BUILD:-build}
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

cd "$top"
tvx_build
tvx_start_servers
mkdir -p "$work/equipo" "$work/visor"
printf 'espera 2\ncaptura %s\n' "$work/pantalla.png" >"$work/pasos.txt"
tarvix=$build/tarvix
{
  echo "export SSL_CERT_FILE=$work/ca.pem"
  echo "tvx_api=$api"
  echo "tvx_servidor=$server"
  echo "tvx_clave=$server_key"
  echo "tvx_sesion=$work"
} >"$work/sesion.sh"
if [ "$keep" = 1 ]; then cp "$work/sesion.sh" "$(dirname "$work")/sesion.sh"; fi

cat <<EOT

Servidores de prueba en marcha; Ctrl+C los para.
  API:          $api (registro en $logs/api.log)
  señalización: $server, clave $server_key (registro en $logs/servidor.log)
  relay:        ${relay:-ninguno} (UDP 3478)
  cuenta:       $tvx_email, contraseña $tvx_password, secreto TOTP $tvx_totp_secret

En cada terminal, primero (o «source $work/sesion.sh» y las líneas del README):
cd $top
export SSL_CERT_FILE=$work/ca.pem

El técnico entra una vez (deja su sesión en el testigo):
TARVIX_CLAVE=$tvx_password $tarvix --entrar $tvx_email --testigo $work/testigo --servidor $api --codigo "\$(oathtool --totp -b $tvx_totp_secret)"

El equipo del cliente, con un escritorio inventado que deja entrar a todos:
$tarvix --equipo-inventado --aceptar --datos $work/equipo --servidor $server --clave-servidor $server_key

El técnico, con el número que escribe el equipo (el primero es 123456789):
$tarvix --visor 123456789 --testigo $work/testigo --datos $work/visor --servidor $server --segundos 10

El mismo visor llevado por un guion (tarvix --ayuda-guion da los pasos):
$tarvix --visor 123456789 --testigo $work/testigo --datos $work/visor --servidor $server --guion $work/pasos.txt

EOT
# Until Ctrl+C, or until one of the servers ends.
wait -n "${tvx_pids[@]}" || true
echo "un servidor de prueba se ha parado; se paran todos" >&2
