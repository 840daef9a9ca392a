# The release keys that the updater trusts: the built-in one, and optionally one more of the
# build (a test or staging release key), given as its public half in base64url with its number:
#   -DTARVIX_EXTRA_RELEASE_KEY=<43 base64url characters> -DTARVIX_EXTRA_RELEASE_KID=<number>
set(TARVIX_EXTRA_RELEASE_KEY "" CACHE STRING "A release key trusted beside the built-in one")
set(TARVIX_EXTRA_RELEASE_KID "0" CACHE STRING "The number of that release key")

if(TARVIX_EXTRA_RELEASE_KEY)
  if(NOT TARVIX_EXTRA_RELEASE_KEY MATCHES "^[A-Za-z0-9_-]+$")
    message(FATAL_ERROR "TARVIX_EXTRA_RELEASE_KEY must be base64url")
  endif()
  if(NOT TARVIX_EXTRA_RELEASE_KID MATCHES "^[0-9]+$")
    message(FATAL_ERROR "TARVIX_EXTRA_RELEASE_KID must be a number")
  endif()
  # A manifest names its key by number, and the built-in key (number 1) would be met first.
  if(TARVIX_EXTRA_RELEASE_KID EQUAL 1)
    message(FATAL_ERROR "TARVIX_EXTRA_RELEASE_KID must not be 1, the built-in key's number")
  endif()
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/desktop/service/release_key.cpp APPEND PROPERTY
               COMPILE_DEFINITIONS "TARVIX_EXTRA_RELEASE_KEY=\"${TARVIX_EXTRA_RELEASE_KEY}\""
               "TARVIX_EXTRA_RELEASE_KID=${TARVIX_EXTRA_RELEASE_KID}")
endif()
