include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS dorv EXPORT dorvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
get_property(dorv_headers GLOBAL PROPERTY DORV_ALL_HEADERS)
foreach(h ${dorv_headers})
  get_filename_component(d ${h} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dorv/${d})
endforeach()
install(EXPORT dorvTargets NAMESPACE dorv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dorv)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dorvConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/dorvConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dorv)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/dorvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dorvConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/dorvConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dorv)
