# Finds a library that ships only a pkg-config file and makes it the imported target
# PkgConfig::<prefix>. Shared by the find modules beside this file, which the build and the
# installed package configuration both use, so that both see the same targets.
macro(pellucor_find_pkg_config_module prefix module)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  endif()
  include(FindPackageHandleStandardArgs)
  find_package_handle_standard_args(${prefix}
    REQUIRED_VARS ${prefix}_LINK_LIBRARIES VERSION_VAR ${prefix}_VERSION)
endmacro()
