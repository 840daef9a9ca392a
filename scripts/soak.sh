#!/usr/bin/env bash
# A long session by hand (needs root, for the network namespaces): tests/soak/main.cpp keeps one
# real session up between separate processes, with a scrolling desktop, sound, a second
# technician who joins, sends a file and leaves twice every ten minutes, and the viewers' link
# cut every ten minutes. It writes samples.csv (each process's memory and CPU, the session's
# frame rate, round trip and delay, by the minute), cuts.csv and summary.txt; this script then
# draws samples.png from them. Fails when memory grew after the warm-up, the session was lost or
# a cut did not come back in time.
#   scripts/soak.sh [--minutos N] [--salida DIR] [--muestra S]
#     --minutos N   how long (60)
#     --salida DIR  where everything goes (build/soak-DATE)
#     --muestra S   seconds between samples (60)
#   TARVIX_BUILD    build folder (default build), built first; or a folder with only copies of
#                   tarvix, tests/tarvix_soak and tests/tarvix_server, run as it is (a long run is not disturbed by
#                   rebuilding the tree meanwhile)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${TARVIX_BUILD:-build}
minutes=60
sample=60
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutos) minutes=$2; shift 2 ;;
    --salida) out=$2; shift 2 ;;
    --muestra) sample=$2; shift 2 ;;
    *) echo "soak: opción desconocida: $1" >&2; exit 2 ;;
  esac
done
[ -n "$out" ] || out="$build/soak-$(date -u +%Y%m%d-%H%M%S)"
if ! command -v gnuplot >/dev/null 2>&1; then
  echo "soak: gnuplot no está instalado (scripts/packages.d/soak.txt)" >&2
  exit 1
fi
if [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" -j 4 --target tarvix tarvix_soak tarvix_server >/dev/null
fi
mkdir -p "$out"
status=0
"$build/tests/tarvix_soak" --minutos "$minutes" --salida "$out" --muestra "$sample" || status=$?

if [ -s "$out/samples.csv" ] && [ "$(wc -l <"$out/samples.csv")" -gt 1 ]; then
  gnuplot <<EOF
set datafile separator ","
set terminal pngcairo size 1400,1000 font ",10"
set output "$out/samples.png"
set multiplot layout 3,1 title "Tarvix: una sesión de $minutes minutos"
set key outside right
set grid
set xlabel "minuto"
set ylabel "MiB"
plot "$out/samples.csv" using 1:2 with linespoints title "equipo", \
     "" using 1:4 with linespoints title "visor", \
     "" using 1:6 with points title "segunda técnica"
set ylabel "% de un núcleo"
plot "$out/samples.csv" using 1:3 with linespoints title "equipo", \
     "" using 1:5 with linespoints title "visor", \
     "" using 1:7 with points title "segunda técnica"
set ylabel "fps / ms"
set y2label "cortes"
set y2tics
plot "$out/samples.csv" using 1:8 with linespoints title "imágenes/s", \
     "" using 1:9 with linespoints title "fps del equipo", \
     "" using 1:10 with linespoints title "ida y vuelta (ms)", \
     "" using 1:11 with linespoints title "retraso (ms)", \
     "" using 1:13 axes x1y2 with steps title "cortes"
unset multiplot
EOF
  echo "soak: $out/samples.csv, $out/samples.png"
fi
exit $status
