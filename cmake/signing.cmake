# The publisher's signature on the program. A release build names its private key file, which
# lives outside the tree, and the matching public key:
#   -DTARVIX_SIGNING_KEY_FILE=/secure/publisher.pem -DTARVIX_PUBLISHER_KEY=<64 hex digits>
# (the key is derived from the file when only the file is given). A build that names neither
# makes a key of its own in the build folder and trusts that one: its programs run as signed
# on this machine only. A build given only the public key trusts it and signs nothing.
set(TARVIX_PUBLISHER_KEY "" CACHE STRING "The publisher's Ed25519 public key in hexadecimal")
set(TARVIX_SIGNING_KEY_FILE "" CACHE FILEPATH "The publisher's Ed25519 private key (PEM) that signs the program")

set(tarvix_signing_key "${TARVIX_SIGNING_KEY_FILE}")
if(NOT tarvix_signing_key AND NOT TARVIX_PUBLISHER_KEY)
  set(tarvix_signing_key "${CMAKE_BINARY_DIR}/firma/desarrollo.pem")
  if(NOT EXISTS "${tarvix_signing_key}")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/firma")
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out "${tarvix_signing_key}"
                    RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "openssl could not make the development signing key")
    endif()
    file(CHMOD "${tarvix_signing_key}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  message(STATUS "Signing with this build folder's own development key")
endif()

set(tarvix_publisher_key "${TARVIX_PUBLISHER_KEY}")
if(NOT tarvix_publisher_key)
  set(der "${CMAKE_BINARY_DIR}/firma/publica.der")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/firma")
  execute_process(COMMAND openssl pkey -in "${tarvix_signing_key}" -pubout -outform DER -out "${der}"
                  RESULT_VARIABLE read OUTPUT_QUIET ERROR_QUIET)
  if(NOT read EQUAL 0)
    message(FATAL_ERROR "openssl could not read the signing key ${tarvix_signing_key}")
  endif()
  file(READ "${der}" der_hex HEX)
  string(LENGTH "${der_hex}" der_length)
  math(EXPR start "${der_length} - 64")
  string(SUBSTRING "${der_hex}" ${start} 64 tarvix_publisher_key)
endif()
if(NOT tarvix_publisher_key MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TARVIX_PUBLISHER_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${tarvix_publisher_key}" key_length)
if(NOT key_length EQUAL 64)
  message(FATAL_ERROR "TARVIX_PUBLISHER_KEY must be 64 hexadecimal digits")
endif()

set_property(SOURCE ${CMAKE_SOURCE_DIR}/desktop/service/trust.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             "TARVIX_PUBLISHER_NAME=\"${TARVIX_PUBLISHER_NAME}\""
             "TARVIX_PUBLISHER_KEY=\"${tarvix_publisher_key}\"")

# The program is signed each time it is linked, by the signing tool of the tests' folder.
if(tarvix_signing_key AND TARGET tarvix AND TARGET tarvix_firmar)
  add_dependencies(tarvix tarvix_firmar)
  add_custom_command(TARGET tarvix POST_BUILD
                     COMMAND tarvix_firmar "${tarvix_signing_key}" "${TARVIX_PUBLISHER_NAME}"
                             "$<TARGET_FILE:tarvix>"
                     COMMENT "Signing tarvix as ${TARVIX_PUBLISHER_NAME}" VERBATIM)
elseif(tarvix_signing_key AND TARGET tarvix)
  message(WARNING "tarvix is not signed: the signing tool is built with the tests (TARVIX_TESTS)")
endif()
