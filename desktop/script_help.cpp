/*
 * Holds the Spanish reference for the steps of a test script as one fixed text; nothing here reads
 * or runs a script.
 */
#include <string>

#include "desktop/script_runner.hpp"

namespace tarvix::desktop {

// Returns a fresh string on each call, which the caller owns. The text is a constant with no link
// to the code that carries out the steps, so a step that is added, renamed or given other
// arguments has to be changed here by hand as well.
std::string script_help_text() {
  // The raw literal keeps the \n in the "copia" line as a backslash and a letter, which is what
  // the user must type; an ordinary literal would break the line there. Line breaks and leading
  // spaces are part of the output, so indenting these lines to match the code would shift the
  // printed columns. The text starts right after the opening parenthesis to avoid a blank first
  // line, and it may not contain a closing parenthesis followed by a double quote, which would end
  // the literal early.
  return R"(Pasos de un guion, uno por línea. Las líneas vacías y las que empiezan por # no cuentan:

  espera S                 espera S segundos (1.5 vale); con --aceptar-union entra quien lo pida
  estado                   dice qué pantalla se ve y qué escritorio enseña el equipo
  monitor N                mira la pantalla N del equipo, contando desde 1
  mover X,Y                mueve el puntero; X e Y van de 0 a 1 sobre la imagen
  clic X,Y                 clic con el botón izquierdo
  clic-derecho X,Y         clic con el botón derecho
  doble-clic X,Y           doble clic con el botón izquierdo
  arrastra X,Y X,Y         arrastra con el botón izquierdo de un punto al otro
  rueda N                  gira la rueda N muescas; con N negativo, hacia abajo
  texto TEXTO              escribe el texto, letra a letra
  tecla NOMBRE[+NOMBRE…]   pulsa y suelta una tecla o una combinación (ctrl+alt+supr)
  baja NOMBRE              deja pulsada una tecla
  sube NOMBRE              suelta una tecla
  sas                      Ctrl+Alt+Supr en el equipo (hace falta Tarvix instalado)
  reinicia                 reinicia el equipo y espera a volver (hace falta Tarvix instalado)
  copia TEXTO              pone el texto en el portapapeles del equipo; \n es un salto de línea
  portapapeles             dice lo último que se ha copiado en el equipo
  puntero [ARCHIVO]        dice dónde está el puntero y quién lo mueve; con ARCHIVO, guarda su forma
  captura ARCHIVO          guarda la última imagen en un PNG
  ida-y-vuelta S           mide S segundos la ida y vuelta del control
  espera-escritorio E S    espera hasta S segundos a que se vea el escritorio E (Default, Winlogon)
  lista [RUTA]             lista una carpeta del equipo; sin RUTA, sus puntos de partida
  envia ARCHIVO            manda un archivo de este equipo al otro
  trae RUTA                trae un archivo del equipo
  archivos S               espera hasta S segundos a que acaben los archivos y dice cómo van
  cancela-archivos         abandona los archivos que no han acabado
  sonido si|no             enciende o apaga el sonido del equipo y espera a que lo confirme
  oye ARCHIVO S            escucha S segundos y guarda el sonido en un WAV
  graba ARCHIVO            empieza a grabar la sesión en un WebM
  para-grabacion           deja de grabar y dice dónde ha quedado

Teclas: esc, tab, enter (intro), space (espacio), retroceso, supr, inicio, fin, repag, avpag,
izquierda, arriba, derecha, abajo, shift (mayus), ctrl, alt, altgr, win, f1 a f12, una letra
o una cifra. Da igual escribirlas con mayúsculas.
Si un paso falla, el guion se para y el programa acaba con el estado 1.
)";
}

}  // namespace tarvix::desktop
