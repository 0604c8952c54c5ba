# libpqxx through pkg-config, as the imported target PkgConfig::PQXX.
include(${CMAKE_CURRENT_LIST_DIR}/PellucorPkgConfigModule.cmake)
pellucor_find_pkg_config_module(PQXX libpqxx)
