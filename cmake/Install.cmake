# Installs the SDK (pellucor_sdk with the runtime and the embedded networks it links, its
# public headers and the body-pose model) so that another CMake project can use it with
# find_package(pellucor) and link pellucor::pellucor_sdk. Nothing installed names a path of
# the build machine: the package finds its dependencies itself and its own files relative to
# where it lies, so the installed tree can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PELLUCOR_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pellucor)
set(PELLUCOR_INSTALL_MODELS_DIR ${CMAKE_INSTALL_DATADIR}/pellucor)

install(TARGETS pellucor_sdk pellucor_sdk_headers pellucor_nn pellucor_models
  EXPORT PellucorTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT PellucorTargets
  NAMESPACE pellucor::
  DESTINATION ${PELLUCOR_INSTALL_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pellucorConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/pellucorConfig.cmake
  INSTALL_DESTINATION ${PELLUCOR_INSTALL_CMAKE_DIR}
  PATH_VARS PELLUCOR_INSTALL_MODELS_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pellucorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
# The configuration with the find modules it uses for the pkg-config dependencies.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pellucorConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/pellucorConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/PellucorPkgConfigModule.cmake
              ${CMAKE_CURRENT_LIST_DIR}/FindPQXX.cmake
              ${CMAKE_CURRENT_LIST_DIR}/FindUUID.cmake
              ${CMAKE_CURRENT_LIST_DIR}/FindLIBZIP.cmake
  DESTINATION ${PELLUCOR_INSTALL_CMAKE_DIR})

# The body-pose archive is read at run time from modelsPath, so it belongs to every install:
# building the SDK packs it, and installing without it fails instead of leaving it out.
add_dependencies(pellucor_sdk pellucor_body_pose_archive)
install(FILES ${PELLUCOR_MODEL_OUTPUT_DIR}/body_pose_estimator_v1.pellucor
  DESTINATION ${PELLUCOR_INSTALL_MODELS_DIR})
