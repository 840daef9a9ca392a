/*
 * Builds the Spanish help text for the command-line options, as one string with the server address
 * filled in. It only describes the options: nothing here reads or checks them, so a new, renamed
 * or dropped option has to be changed in this text by hand. The text runs from the window's
 * options to playing the controlled computer, the viewer, signing in, installing and enrolling,
 * and ends with settings such as the server, the data folder and the log file. An option indented
 * by six spaces belongs to the one above it that is indented by two.
 */
#include <fmt/format.h>

#include "desktop/options.hpp"

namespace tarvix::desktop {

// Returns a fresh string on each call, ending in a newline, so a caller that prints it needs none
// of its own. install_from_window and its neighbours start the program with some of these words
// (--instalar, --sin-firma, --alta, --quitar-alta, --desinstalar), so a new spelling has to be
// carried into desktop/installed_commands.cpp too. Defaults such as the 3 seconds of --foto-tras,
// the 1920x1080 of --tam and the 10 seconds of --segundos are plain words in the text; they do not
// follow a constant, unlike the address after --servidor.
std::string test_help_text() {
  // In this raw string, line breaks and spaces come out as typed, and the text starts right after
  // the opening bracket so that no blank line comes first. It is also a format string: the only {}
  // takes kBuiltInServerUrl, and a literal brace would have to be doubled. A closing bracket
  // followed directly by a double quote would end the literal early; labels quoted with « » do not
  // run into this. Descriptions start after 27 characters: --conectar ID takes 2 + 13, then 12
  // spaces. A longer option pushes its description along, as --filevault-inventado does by one.
  return fmt::format(R"(tarvix: sin opciones abre la ventana. Opciones para probar:

  --conectar ID            abre la ventana y se conecta a ese equipo
  --idioma es|en           idioma de la ventana, en lugar del guardado
  --tema claro|oscuro      aspecto de la ventana, en lugar del guardado
  --escritorio-inventado   la ventana ofrece un escritorio inventado en lugar del de verdad
                           (con --tam, --pantallas y --modo), para probar el aviso y la
                           ventanita donde no se puede capturar la pantalla
  --maqueta M              ventana con datos inventados, sin servidor: principal, equipos,
                           aviso, ventanita, acceso, codigo, alta (el doble factor),
                           instalar-alta, con-alta, alta-caducada, quitar-alta o permisos-mac
  --abrir-archivos         con --conectar, abre la ventana de archivos al entrar
  --grabar                 con --conectar, empieza a grabar al entrar, como el botón «Grabar»
  --oir                    con --conectar, enciende el sonido del equipo al entrar; con
                           --visor y --guion, lo que oiga el guion suena en este equipo
  --foto-ventana ARCHIVO   guarda en un PNG lo que muestra la ventana y cierra: la de la
                           maqueta, la de archivos con --abrir-archivos, la de la sesión
                           con --conectar, o la principal
      --foto-tras S        segundos que espera antes. Por defecto 3

  --equipo                 hace de equipo controlado, con su escritorio de verdad (Windows)
  --equipo-inventado       hace de equipo controlado con un escritorio inventado
      --tam ANCHOxALTO     tamaño de la primera pantalla. Por defecto 1920x1080
      --pantallas N        cuántas pantallas inventadas. Por defecto 1
      --modo M             reposo, escribir, desplazar o pausas. Por defecto desplazar
      --aceptar            deja entrar a quien lo pida, sin preguntar
      --red-lenta K[,K]    kbit/s hacia el primer visor, el segundo… (0: sin límite).
                           Con --visor, kbit/s de lo que el visor manda al equipo
      --echar-tras S       echa a todos S segundos después de que entre el primero
      --reinicio-inventado hace como si estuviera instalado y, si un técnico lo reinicia,
                           guarda quién está dentro y se cierra: al lanzarlo otra vez con
                           los mismos --datos, les deja volver como tras un reinicio
      --filevault-inventado con --reinicio-inventado, avisa como un Mac con FileVault
                           de que al reiniciar habrá que desbloquear el disco delante

  --visor ID               se conecta a ese equipo y cuenta lo que llega
      --segundos N         se va a los N segundos de estar dentro. Por defecto 10
      --kbps N --fps N     lo que pide de vídeo
      --444                color sin submuestrear
      --monitor N          pantalla que mira, desde 1
      --tira               pide la tira de tiempo, para medir el retraso
      --mover              mueve el ratón mientras está dentro
      --aceptar-union      deja entrar a los técnicos que pidan unirse
      --cortar-red S       a los S segundos deja de oír al equipo, como si se cortara la red
      --desistir S         si a los S segundos no ha entrado, retira la petición
      --guion ARCHIVO      hace lo que dice el archivo, paso a paso (--ayuda-guion)

  --entrar CORREO          inicia sesión y guarda el testigo en --testigo
      --codigo N           código del doble factor; sin él, se pide por la entrada
                           la contraseña se lee de TARVIX_CLAVE o de la entrada

  --instalar [OPCIONES]    instala Tarvix en este Windows (servicio, Ctrl+Alt+Supr y avisos
                           de permisos), en este Linux (servicio de systemd que ve también
                           la pantalla de inicio de X11) o en este Mac (en /Applications,
                           con un LaunchDaemon que ve también la ventana de inicio de
                           sesión). Pide ser administrador o root. Lo que sigue se le pasa
                           al agente (--servidor, --clave-servidor…)
      --sin-firma          instala un programa sin firmar, para probar. También con la
                           ventana: su «Instalar Tarvix…» lo pasa al instalador
      --alta CÓDIGO        y lo da de alta para acceso sin aceptar con ese código de alta;
                           espera a que el servidor conteste y dice cómo ha ido
  --alta CÓDIGO            da de alta para acceso sin aceptar el Tarvix ya instalado.
                           Pide ser administrador. Con --equipo-inventado, ese equipo
  --quitar-alta            quita el acceso sin aceptar del Tarvix instalado; sigue
                           pidiendo aceptar. Pide ser administrador. Con --datos, el del
                           equipo inventado de esa carpeta
  --desinstalar            lo quita
  --bandeja                abre el programa en la bandeja, sin ventana; es como lo arranca
                           Windows al iniciar sesión con Tarvix instalado
  --estado-servicio        dice si está instalado y si su servicio funciona
  --firma ARCHIVO          dice quién firma ese programa, según Windows
  --licencias ARCHIVO      escribe ahí las licencias de terceros que lleva el programa; falla
                           si es una compilación de desarrollo, que no las lleva
  --servicio, --agente     como arranca Windows el servicio y el servicio a su agente

  --servidor URL           por defecto {}
  --clave-servidor N:CLAVE añade una clave pública del servidor (desarrollo)
  --datos DIR              carpeta de la clave del equipo y de los equipos conocidos
  --carpeta-archivos DIR   donde se dejan los archivos que llegan, en lugar de
                           Descargas/Tarvix
  --testigo ARCHIVO        archivo con la sesión del técnico
  --sin-directa            no ofrece la dirección local ni la pública
  --relay R                udp3478, udp443, tls443, todos o ninguno
  --registro ARCHIVO       copia lo que escribe a ese archivo
)",
                     kBuiltInServerUrl);
}

}  // namespace tarvix::desktop
