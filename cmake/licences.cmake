# The licences text that the program carries ("LICENCIAS.txt" when it writes it): the copyright
# files of the Debian packages of exactly what the program is made of. After each link, the
# linker's list of its input files (the libraries and archives it linked), the headers of the
# header-only libraries and the font compiled in are traced to their packages with dpkg; the
# text goes into the program file as a section that is not loaded, before the program is signed.
# A build without dpkg carries no licences (a development build).
set(TARVIX_COMPILED_IN_FILES
    /usr/include/boost/version.hpp
    /usr/include/nlohmann/json.hpp
    ${TARVIX_INTER_FONT}
    ${TARVIX_FALLBACK_FONT}
    ${TARVIX_EMOJI_FONT}
    CACHE STRING "Files of header-only libraries and fonts that the program holds, traced to their packages for the licences text")

if(TARGET tarvix)
  set(tarvix_licences_dir "${CMAKE_BINARY_DIR}/licencias")
  file(MAKE_DIRECTORY "${tarvix_licences_dir}")
  target_link_options(tarvix PRIVATE "LINKER:--dependency-file=${tarvix_licences_dir}/enlazado.d")
  # Lists go to the script joined by "|": a ";" would split the argument.
  string(REPLACE ";" "|" extra "${TARVIX_COMPILED_IN_FILES}")
  add_custom_command(TARGET tarvix POST_BUILD
                     COMMAND ${CMAKE_COMMAND}
                             "-DPROGRAM=$<TARGET_FILE:tarvix>"
                             "-DLINKED=${tarvix_licences_dir}/enlazado.d"
                             "-DEXTRA=${extra}"
                             "-DOWN=${CMAKE_SOURCE_DIR}|${CMAKE_BINARY_DIR}"
                             "-DMAKER=${TARVIX_PUBLISHER_NAME}"
                             "-DOUT=${tarvix_licences_dir}/LICENCIAS.txt"
                             -P "${CMAKE_SOURCE_DIR}/cmake/licences_text.cmake"
                     COMMENT "Licences of the libraries tarvix links"
                     VERBATIM)
endif()
