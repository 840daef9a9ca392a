# The X input backend reads keysyms and dead-key compositions through libxkbcommon.
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
# The os library is defined after the dependencies are found.
cmake_language(DEFER CALL target_link_libraries tarvix_os PUBLIC PkgConfig::XKBCOMMON)
# Test windows make ARGB pointer shapes through RENDER.
pkg_check_modules(XRENDER REQUIRED IMPORTED_TARGET xrender)
cmake_language(DEFER CALL target_link_libraries tarvix_testlib PUBLIC PkgConfig::XRENDER)
