include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${PROJECT_SOURCE_DIR}/cmake/installed_headers.cmake)

set(dorv_include_root ${CMAKE_INSTALL_INCLUDEDIR}/dorv)
install(TARGETS dorv EXPORT dorvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(h ${DORV_INSTALLED_HEADERS})
  get_filename_component(d ${h} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${h} DESTINATION ${dorv_include_root}/${d})
endforeach()
install(FILES
  ${PROJECT_SOURCE_DIR}/include/dorv/dorv.h
  ${PROJECT_SOURCE_DIR}/include/dorv/dorv_export.h
  ${PROJECT_SOURCE_DIR}/include/dorv/morvane_context.h
  ${PROJECT_BINARY_DIR}/include/dorv/dorv_version.h
  DESTINATION ${dorv_include_root})

install(EXPORT dorvTargets NAMESPACE dorv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dorv)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dorvConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/dorvConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dorv)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/dorvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dorvConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/dorvConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dorv)

# The file formats the installed headers point to ("documented in share/doc/dorv/<name>.md").
install(FILES
  ${PROJECT_SOURCE_DIR}/platform/prog_fileio/pgmio_programming_file_format.md
  ${PROJECT_SOURCE_DIR}/platform/prog_fileio/pgmio_cdf_format.md
  ${PROJECT_SOURCE_DIR}/platform/prog_fileio/pgmio_sram_file_format.md
  ${PROJECT_SOURCE_DIR}/platform/prog_fileio/pgmio_sdm_file_formats.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
