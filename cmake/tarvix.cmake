# tarvix_library(folder LIBS ...): a static library of every source under the folder.
function(tarvix_library folder)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/desktop/main\\.cpp$")
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/empty_${folder}.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(tarvix_${folder} STATIC ${srcs})
  target_include_directories(tarvix_${folder} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tarvix_${folder} PUBLIC ${A_LIBS})
endfunction()

# tarvix_test_dirs(): one GoogleTest executable per folder under tests/ that holds *_test.cpp files.
function(tarvix_tests)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  set(dirs "")
  foreach(t ${tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${d})
    string(REPLACE "/" "_" name "test_${rel}")
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.cpp)
    # Every test executable may fail chosen install and update steps (the shipped program not).
    add_executable(${name} ${srcs} ${CMAKE_SOURCE_DIR}/tests/versions/fault_seam.cpp)
    target_link_libraries(${name} PRIVATE tarvix_testlib tarvix_desktop GTest::gtest GTest::gmock GTest::gtest_main)
    # Tests find the build's programs beside their own executable (/proc/self/exe).
    set(props ENVIRONMENT "TARVIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    # The booted systems take turns at one lock of the machine: ctest keeps them to one slot
    # instead of letting them wait in every slot while the other tests could run.
    if(name STREQUAL "test_systemd")
      list(APPEND props RESOURCE_LOCK systemd_boot)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                         PROPERTIES ${props})
  endforeach()
endfunction()
