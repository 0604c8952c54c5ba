# uuid through pkg-config, as the imported target PkgConfig::UUID.
include(${CMAKE_CURRENT_LIST_DIR}/PellucorPkgConfigModule.cmake)
pellucor_find_pkg_config_module(UUID uuid)
