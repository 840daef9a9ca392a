# The window: Dear ImGui 1.86 (with its FreeType font builder) over GLFW 3.3 and OpenGL 3.
# The Inter font subset, its fallbacks and the brand pictures are made at build time and compiled into the
# program (assets/).
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui freetype2)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
# The sign-in window's QR code.
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
find_package(OpenGL REQUIRED COMPONENTS OpenGL GLX)

set(TARVIX_INTER_FONT /usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf CACHE FILEPATH
    "Inter's variable font, from which the program's subset is made")
set(TARVIX_FALLBACK_FONT /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf CACHE FILEPATH
    "DejaVu Sans, from which the fallback for what Inter's subset lacks is made")
set(TARVIX_EMOJI_FONT /usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf CACHE FILEPATH
    "Symbola, the monochrome font from which the emoji subset is made")
set(TARVIX_PYTHON /usr/bin/python3 CACHE FILEPATH "Debian's Python, which has fontTools")
if(NOT EXISTS ${TARVIX_INTER_FONT})
  message(FATAL_ERROR "The window needs Inter's variable font at ${TARVIX_INTER_FONT}: "
                      "install fonts-inter-variable (bash scripts/deps.sh).")
endif()
if(NOT EXISTS ${TARVIX_FALLBACK_FONT})
  message(FATAL_ERROR "The window needs DejaVu Sans at ${TARVIX_FALLBACK_FONT}: "
                      "install fonts-dejavu-core (bash scripts/deps.sh).")
endif()
if(NOT EXISTS ${TARVIX_EMOJI_FONT})
  message(FATAL_ERROR "The window needs Symbola at ${TARVIX_EMOJI_FONT}: "
                      "install fonts-symbola (bash scripts/deps.sh).")
endif()
if(NOT EXISTS /usr/bin/pyftsubset)
  message(FATAL_ERROR "The window's font is made with fontTools: install fonttools "
                      "(bash scripts/deps.sh).")
endif()
execute_process(COMMAND ${TARVIX_PYTHON} -c "import fontTools.varLib.instancer"
                RESULT_VARIABLE tarvix_instancer_missing OUTPUT_QUIET ERROR_QUIET)
if(tarvix_instancer_missing)
  message(FATAL_ERROR "${TARVIX_PYTHON} cannot import fontTools.varLib.instancer: install "
                      "fonttools (bash scripts/deps.sh).")
endif()

set(gui_out ${CMAKE_BINARY_DIR}/assets)
file(MAKE_DIRECTORY ${gui_out}/brand)

add_executable(tarvix_embed ${CMAKE_SOURCE_DIR}/assets/embed.cpp)
add_executable(tarvix_brand_maker ${CMAKE_SOURCE_DIR}/assets/brand_maker.cpp)
target_link_libraries(tarvix_brand_maker PRIVATE PkgConfig::IMGUI PkgConfig::SPNG)

# The subset: Basic Latin, Latin-1 and Latin Extended-A (no soft hyphen, no ŉ), general
# punctuation, the euro, four arrows, the minus sign and the check mark; the weight axis cut
# to 400–700. One static instance per weight, since the toolkit's font builder does not set
# variation coordinates itself.
set(inter_unicodes "U+0020-007E,U+00A0-00AC,U+00AE-0148,U+014A-017F,U+2010-2027,U+2030,U+2039-203A,U+20AC,U+2190-2193,U+2212,U+2713")
set(inter_weights 400 500 600 700)
set(inter_instances "")
set(inter_embed_args "")
foreach(w ${inter_weights})
  list(APPEND inter_instances ${gui_out}/inter-${w}.ttf)
  list(APPEND inter_embed_args inter_${w} ${gui_out}/inter-${w}.ttf)
endforeach()
add_custom_command(
  OUTPUT ${gui_out}/inter-sub.ttf ${gui_out}/inter.ttf ${inter_instances}
  COMMAND /usr/bin/pyftsubset ${TARVIX_INTER_FONT} --unicodes=${inter_unicodes}
          --output-file=${gui_out}/inter-sub.ttf
  COMMAND ${TARVIX_PYTHON} -m fontTools.varLib.instancer -q ${gui_out}/inter-sub.ttf
          wght=400:700 -o ${gui_out}/inter.ttf
  COMMAND ${TARVIX_PYTHON} -m fontTools.varLib.instancer -q ${gui_out}/inter.ttf wght=400
          -o ${gui_out}/inter-400.ttf
  COMMAND ${TARVIX_PYTHON} -m fontTools.varLib.instancer -q ${gui_out}/inter.ttf wght=500
          -o ${gui_out}/inter-500.ttf
  COMMAND ${TARVIX_PYTHON} -m fontTools.varLib.instancer -q ${gui_out}/inter.ttf wght=600
          -o ${gui_out}/inter-600.ttf
  COMMAND ${TARVIX_PYTHON} -m fontTools.varLib.instancer -q ${gui_out}/inter.ttf wght=700
          -o ${gui_out}/inter-700.ttf
  DEPENDS ${TARVIX_INTER_FONT}
  COMMENT "Inter subset and its four weights"
  VERBATIM)

# The fallbacks, in every family after Inter (desktop/ui/fonts.cpp declares the same ranges):
# from DejaVu Sans, ASCII (for when Inter is not registered), ŉ, Latin Extended-B, the whole of
# Greek (with Greek Extended) and of Cyrillic (with its Supplement) and the arrows; from
# Symbola, the emoji in monochrome, whose letters above U+FFFF get the aliases the toolkit
# draws them at (assets/glyph_aliases.py). CJK is left out.
set(fallback_unicodes "U+0020-007E,U+0149,U+0180-024F,U+0370-03FF,U+0400-052F,U+1F00-1FFF,U+2190-21FF")
set(emoji_unicodes "U+2600-27BF,U+1F300-1F64F,U+1F680-1F6FF,U+1F900-1F9FF")
add_custom_command(
  OUTPUT ${gui_out}/fallback.ttf ${gui_out}/emoji-sub.ttf ${gui_out}/emoji.ttf
  COMMAND /usr/bin/pyftsubset ${TARVIX_FALLBACK_FONT} --unicodes=${fallback_unicodes}
          --output-file=${gui_out}/fallback.ttf
  COMMAND /usr/bin/pyftsubset ${TARVIX_EMOJI_FONT} --unicodes=${emoji_unicodes}
          --output-file=${gui_out}/emoji-sub.ttf
  COMMAND ${TARVIX_PYTHON} ${CMAKE_SOURCE_DIR}/assets/glyph_aliases.py ${gui_out}/emoji-sub.ttf
          ${gui_out}/emoji.ttf
  DEPENDS ${TARVIX_FALLBACK_FONT} ${TARVIX_EMOJI_FONT} ${CMAKE_SOURCE_DIR}/assets/glyph_aliases.py
  COMMENT "Fallback and emoji subsets"
  VERBATIM)
list(APPEND inter_embed_args fallback_font ${gui_out}/fallback.ttf emoji_font ${gui_out}/emoji.ttf)

set(brand_names "")
set(brand_embed_args "")
foreach(n logotipo logotipo-oscuro)
  list(APPEND brand_names ${gui_out}/brand/${n}.png)
endforeach()
list(APPEND brand_embed_args logotipo_png ${gui_out}/brand/logotipo.png
     logotipo_oscuro_png ${gui_out}/brand/logotipo-oscuro.png)
foreach(s 16 20 24 32 40 48 64 128 256)
  list(APPEND brand_names ${gui_out}/brand/icono-${s}.png ${gui_out}/brand/icono-pantallas-${s}.png)
  list(APPEND brand_embed_args icon_${s}_png ${gui_out}/brand/icono-${s}.png
       icon_screens_${s}_png ${gui_out}/brand/icono-pantallas-${s}.png)
endforeach()
add_custom_command(
  OUTPUT ${brand_names}
  COMMAND tarvix_brand_maker ${gui_out}/inter-700.ttf ${gui_out}/brand
  DEPENDS tarvix_brand_maker ${gui_out}/inter-700.ttf
  COMMENT "Brand pictures"
  VERBATIM)

add_custom_command(
  OUTPUT ${gui_out}/inter_font.cpp
  COMMAND tarvix_embed ${gui_out}/inter_font.cpp ${inter_embed_args}
  DEPENDS tarvix_embed ${inter_instances} ${gui_out}/fallback.ttf ${gui_out}/emoji.ttf
  VERBATIM)
add_custom_command(
  OUTPUT ${gui_out}/brand_pictures.cpp
  COMMAND tarvix_embed ${gui_out}/brand_pictures.cpp ${brand_embed_args}
  DEPENDS tarvix_embed ${brand_names}
  VERBATIM)

add_library(tarvix_assets STATIC ${gui_out}/inter_font.cpp ${gui_out}/brand_pictures.cpp)

cmake_language(DEFER CALL target_link_libraries tarvix_desktop PUBLIC tarvix_assets
               PkgConfig::IMGUI PkgConfig::GLFW PkgConfig::QRCODEGEN OpenGL::OpenGL
               OpenGL::GLX)
