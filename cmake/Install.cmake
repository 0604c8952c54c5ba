# Installs the SDK (pellucor_sdk with the runtime and the embedded networks it links) so that
# another CMake project can use it with find_package(pellucor) and link pellucor::pellucor_sdk.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS pellucor_sdk pellucor_sdk_headers pellucor_nn pellucor_models
  EXPORT PellucorTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT PellucorTargets
  NAMESPACE pellucor::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pellucor)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pellucorConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/pellucorConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pellucor)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pellucorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pellucorConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/pellucorConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pellucor)

if(PELLUCOR_TOP_LEVEL)
  # The body-pose archive is read at run time from modelsPath.
  install(FILES ${PELLUCOR_MODEL_OUTPUT_DIR}/body_pose_estimator_v1.pellucor
    DESTINATION ${CMAKE_INSTALL_DATADIR}/pellucor OPTIONAL)
endif()
