# Test builds of the program for the self-update's end-to-end test: the same objects as
# `tarvix`, linked with another identity (tests/versions/build_identity.cpp): a version of its
# own and the tests' release key (the public half of TEST_RELEASE_SEED_HEX in
# tests/support/signal_keys.hpp, number 77) beside the built-in one. They are signed like
# `tarvix`; the shipped program never trusts the test key.
set(tarvix_test_release_key "Nf-52wd8KA6SoXXlPXMP8zusi4dPR5NpfkSYmwtkODM")
# Its number: another than the built-in key's (1), which a manifest of number 1 would meet first.
set(tarvix_test_release_kid 77)

function(tarvix_test_version version)
  set(name "tarvix_v${version}")
  add_executable(${name} ${CMAKE_SOURCE_DIR}/desktop/main.cpp
                         ${CMAKE_SOURCE_DIR}/tests/versions/build_identity.cpp
                         ${CMAKE_SOURCE_DIR}/tests/versions/fault_seam.cpp)
  target_compile_definitions(${name} PRIVATE
                             "TARVIX_TEST_VERSION=\"${version}\""
                             "TARVIX_TEST_RELEASE_KEY=\"${tarvix_test_release_key}\""
                             TARVIX_TEST_RELEASE_KID=${tarvix_test_release_kid})
  tarvix_test_build(${name})
endfunction()

# What every test build of the program gets, as `tarvix` does: the licences text, then the
# signature.
function(tarvix_test_build name)
  target_link_libraries(${name} PRIVATE tarvix_desktop)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The licences text goes in before the signature, as into `tarvix` (an install writes it).
  if(tarvix_licences_dir)
    set(deps "${tarvix_licences_dir}/${name}.d")
    target_link_options(${name} PRIVATE "LINKER:--dependency-file=${deps}")
    string(REPLACE ";" "|" extra "${TARVIX_COMPILED_IN_FILES}")
    add_custom_command(TARGET ${name} POST_BUILD
                       COMMAND ${CMAKE_COMMAND}
                               "-DPROGRAM=$<TARGET_FILE:${name}>"
                               "-DLINKED=${deps}"
                               "-DEXTRA=${extra}"
                               "-DOWN=${CMAKE_SOURCE_DIR}|${CMAKE_BINARY_DIR}"
                               "-DMAKER=${TARVIX_PUBLISHER_NAME}"
                               "-DOUT=${tarvix_licences_dir}/${name}.txt"
                               -P "${CMAKE_SOURCE_DIR}/cmake/licences_text.cmake"
                       COMMENT "Licences of the libraries ${name} links" VERBATIM)
  endif()
  if(tarvix_signing_key AND TARGET tarvix_firmar)
    add_dependencies(${name} tarvix_firmar)
    add_custom_command(TARGET ${name} POST_BUILD
                       COMMAND tarvix_firmar "${tarvix_signing_key}" "${TARVIX_PUBLISHER_NAME}"
                               "$<TARGET_FILE:${name}>"
                       COMMENT "Signing ${name} as ${TARVIX_PUBLISHER_NAME}" VERBATIM)
  endif()
endfunction()

if(TARVIX_TESTS AND TARGET tarvix)
  # The installed version and the one it updates to.
  tarvix_test_version(0.1.14)
  tarvix_test_version(0.1.15)
  # The program as shipped, but failing the install's steps that TARVIX_PRUEBA_FALLO names:
  # the install's roll-back tests run it.
  add_executable(tarvix_prueba ${CMAKE_SOURCE_DIR}/desktop/main.cpp
                               ${CMAKE_SOURCE_DIR}/tests/versions/fault_seam.cpp)
  tarvix_test_build(tarvix_prueba)
endif()
