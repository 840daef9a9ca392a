# The service platform asks logind over sd-bus and tells systemd its state with sd_notify.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
cmake_language(DEFER CALL target_link_libraries tarvix_os PUBLIC PkgConfig::LIBSYSTEMD)
