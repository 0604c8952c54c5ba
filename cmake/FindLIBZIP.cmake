# libzip through pkg-config, as the imported target PkgConfig::LIBZIP.
include(${CMAKE_CURRENT_LIST_DIR}/PellucorPkgConfigModule.cmake)
pellucor_find_pkg_config_module(LIBZIP libzip)
