# The test servers of one session on this computer, shared by scripts/run.sh and
# scripts/servers.sh: the HTTP API with the test account and the signalling server behind it on
# one address (as a real deployment serves both, so that the window, which finds the API at the
# signalling address, signs in there too), and coturn on an address of its own, all trusting a
# throw-away CA. Sourced, not run.
#
# The build folder is TARVIX_CONSTRUIDO when set (a build already made: its programs are run as
# they are, nothing is configured or built), else TARVIX_BUILD, else build/ (built as needed).
#
# Before calling tvx_start_servers, set:
#   top    the repository
#   work   an empty folder of this session (CA, keys, ports files)
#   logs   where the servers write their logs (api.log, servidor.log, coturn.log)
# Afterwards these are set: api (https URL of the API), server (wss URL of the signalling
# server: the same address), server_key (N:KEY for --clave-servidor), relay (coturn's address,
# empty without one), token (the technician's session token once signed in), and SSL_CERT_FILE
# is exported. Every server started is in the array tvx_pids; tvx_stop_servers ends them.

build=${TARVIX_CONSTRUIDO:-${TARVIX_BUILD:-build}}

# The build folder as an absolute path.
tvx_build_dir() {
  case $build in
    /*) echo "$build" ;;
    *) echo "$top/$build" ;;
  esac
}

# The one test account, as both servers know it: the API hands out its name and organisation
# at sign-in and the signalling server puts them in the technician's passes.
tvx_email=ana@example.com
tvx_password=clave-de-prueba
tvx_totp_secret=JBSWY3DPEHPK3PXP
tvx_name="Ana Pérez"
tvx_org="Soporte Norte"
tvx_pids=()

tvx_stop_servers() {
  local pid
  for pid in "${tvx_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${tvx_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  tvx_pids=()
}

# Waits for a ports file ("PORT CONTROL_PORT") and prints the port.
tvx_port_of() {
  local _
  for _ in $(seq 100); do
    if [ -s "$1" ]; then cut -d' ' -f1 "$1"; return 0; fi
    sleep 0.1
  done
  echo "no arranca: $1" >&2
  return 1
}

# Whether something listens on UDP 3478 of this address (or of every address).
tvx_udp3478_taken() {
  ss -Hlun | awk '{print $4}' | grep -Eqx "(\\*|0\\.0\\.0\\.0|\\[::\\]|\\[::ffff:$1\\]|$1):3478"
}

# coturn on UDP 3478, the port the program asks relays on. Two sessions (or a session and a
# test run) on one computer must not share a relay, so each takes a loopback address of its own
# (127.X.Y.Z) where nothing listens yet. Sets relay; empty when no address is free.
tvx_start_coturn() {
  relay=""
  command -v turnserver >/dev/null || { echo "sin coturn: no hay relay" >&2; return 0; }
  local addr pid _ tries
  for tries in $(seq 10); do
    addr=127.$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1)).$((RANDOM % 252 + 2))
    tvx_udp3478_taken "$addr" && continue
    turnserver -n --listening-ip="$addr" --listening-port=3478 --relay-ip="$addr" \
      --use-auth-secret --static-auth-secret="$turn_secret" --realm=tarvix \
      --no-tls --no-dtls --no-cli --log-file=stdout --simple-log >"$logs/coturn.log" 2>&1 &
    pid=$!
    for _ in $(seq 50); do
      if ss -Hlun | awk '{print $4}' | grep -qx "$addr:3478"; then
        tvx_pids+=("$pid")
        relay=$addr
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "sin relay: no hay ninguna dirección libre para coturn en el puerto UDP 3478" >&2
}

tvx_start_servers() {
  # A throw-away CA and a certificate for 127.0.0.1; every program of the session trusts only it.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tarvix prueba" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/san.cnf"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/san.cnf" -out "$work/server.pem" 2>/dev/null
  export SSL_CERT_FILE=$work/ca.pem

  # The technician's token is chosen here, so that the signalling server knows it before the
  # technician signs in; the API hands it out at every sign-in.
  token=$(openssl rand -hex 16)
  turn_secret=$(openssl rand -hex 16)
  tvx_start_coturn
  # Without a relay of its own the session must not find another one: a name that never
  # resolves leaves it without relay, on direct paths only. The signalling server speaks plain
  # WebSocket on loopback; the API passes the signalling paths on to it over TLS.
  "$(tvx_build_dir)/tests/tarvix_server" --ports-file "$work/server.ports" \
    --token "$token:1:$tvx_name:$tvx_org" --turn-secret "$turn_secret" \
    --turn-relay "${relay:-relay.invalid}" >"$logs/servidor.log" 2>&1 &
  tvx_pids+=($!)
  local signalling_port
  signalling_port=$(tvx_port_of "$work/server.ports")
  server_key=""
  local _
  for _ in $(seq 50); do
    server_key=$(sed -n 's/^clave del servidor \([0-9]*\) \(.*\)$/\1:\2/p' "$logs/servidor.log")
    [ -n "$server_key" ] && break
    sleep 0.1
  done
  [ -n "$server_key" ] || { echo "el servidor de pruebas no da su clave" >&2; return 1; }

  "$(tvx_build_dir)/tests/tarvix_apiserver" --cert "$work/server.pem" --key "$work/server.key" \
    --ports-file "$work/api.ports" --email "$tvx_email" --password "$tvx_password" \
    --totp-secret "$tvx_totp_secret" --name "$tvx_name" --org "$tvx_org" --token "$token" \
    --ws-backend "$signalling_port" >"$logs/api.log" 2>&1 &
  tvx_pids+=($!)
  local port
  port=$(tvx_port_of "$work/api.ports")
  api=https://127.0.0.1:$port
  server=wss://127.0.0.1:$port
}

# The build of the program and of the two test servers (nothing to do when they are built);
# with TARVIX_CONSTRUIDO only a check that they are there.
tvx_build() {
  if [ -n "${TARVIX_CONSTRUIDO:-}" ]; then
    local p
    for p in tarvix tests/tarvix_server tests/tarvix_apiserver; do
      [ -x "$(tvx_build_dir)/$p" ] || { echo "falta $(tvx_build_dir)/$p" >&2; return 1; }
    done
    return 0
  fi
  cmake -S "$top" -B "$(tvx_build_dir)" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$(tvx_build_dir)" -j "${TARVIX_JOBS:-$(nproc)}" --target tarvix tarvix_server \
    tarvix_apiserver
}
