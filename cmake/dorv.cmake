# Build helpers shared by every folder.

# Adds each folder whose CMakeLists.txt matches the glob (relative to the source root).
function(dorv_add_folders pattern)
  file(GLOB lists RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${pattern})
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# A static, position-independent library of every .cpp in the calling folder.
# Every such library also goes whole into the shared engine library, unless it is
# given NOT_IN_ENGINE (the virtual board's, which make a shared library of their own).
function(dorv_library name)
  cmake_parse_arguments(L "NOT_IN_ENGINE" "" "" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    # The family libraries and the engine call each other; a cycle of static
    # libraries is repeated on the link line often enough to resolve.
    set_target_properties(${name} PROPERTIES LINK_INTERFACE_MULTIPLICITY 4)
  else()
    add_library(${name} INTERFACE)
  endif()
  file(GLOB hdrs RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(L_NOT_IN_ENGINE)
    set_property(GLOBAL APPEND PROPERTY DORV_BOARD_HEADERS ${hdrs})
    return()
  endif()
  if(srcs)
    set_property(GLOBAL APPEND PROPERTY DORV_ALL_LIBS ${name})
    # The objects also make libdorv.so, which exports only what DORV_API marks.
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  set_property(GLOBAL APPEND PROPERTY DORV_ALL_HEADERS ${hdrs})
endfunction()

# One GoogleTest executable from every .cpp in the calling folder.
function(dorv_test name)
  cmake_parse_arguments(T "LEDGER_CHECK" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # LEDGER_CHECK: every board the binary builds has its session ledger checked when it
  # goes (no unbalanced unlock, no scan on an unlocked handle).
  if(T_LEDGER_CHECK)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/board_ledger_check.cpp)
  endif()
  # Each binary's tests get a temporary folder of their own, made empty before they run
  # and checked empty after: a test that leaves a file behind fails the run.
  set(tmp ${PROJECT_BINARY_DIR}/test_tmp/${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 ENVIRONMENT "TMPDIR=${tmp}" FIXTURES_REQUIRED ${name}_tmp)
  add_test(NAME ${name}.TemporaryFolderIsMade
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${tmp} -DMAKE=ON -P ${PROJECT_SOURCE_DIR}/tests/support/check_temp_folder.cmake)
  add_test(NAME ${name}.LeavesNothingInTheTemporaryFolder
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${tmp} -P ${PROJECT_SOURCE_DIR}/tests/support/check_temp_folder.cmake)
  set_tests_properties(${name}.TemporaryFolderIsMade PROPERTIES FIXTURES_SETUP ${name}_tmp)
  set_tests_properties(${name}.LeavesNothingInTheTemporaryFolder PROPERTIES FIXTURES_CLEANUP ${name}_tmp)
endfunction()

# The engine as one shared library: every static library, whole.
function(dorv_shared_library)
  get_property(libs GLOBAL PROPERTY DORV_ALL_LIBS)
  add_library(dorv SHARED ${PROJECT_SOURCE_DIR}/cmake/dorv_library.cpp)
  # The objects go in directly: linking the archives whole would pull a library in twice
  # when another one also depends on it.
  foreach(l ${libs})
    target_sources(dorv PRIVATE $<TARGET_OBJECTS:${l}>)
    add_dependencies(dorv ${l})
  endforeach()
  target_link_libraries(dorv PRIVATE fmt::fmt Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(dorv PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # The installed headers are C++20; a host gets the standard with the target.
  target_compile_features(dorv PUBLIC cxx_std_20)
  target_link_options(dorv PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/dorv_exports.map)
  set_property(TARGET dorv APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/dorv_exports.map)
  if(NOT DORV_SANITIZE)
    target_link_options(dorv PRIVATE -Wl,--no-undefined)
  endif()
  # A host writes <dorv/...>; the headers' own includes ("engine/...", "prog_fileio/...")
  # resolve through the two folders below the root.
  target_include_directories(dorv INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:include>
    $<INSTALL_INTERFACE:include/dorv>
    $<INSTALL_INTERFACE:include/dorv/platform>)
  set_target_properties(dorv PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()
