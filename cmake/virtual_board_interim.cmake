# Until the virtual board moves into a library of its own, its classes are built
# into libdorv.so with default visibility, and dorv::virtual_board is the name a
# host links them by (with their headers installed beside the engine's). When the
# board library lands, this file goes and that library takes the name.
foreach(t virtual_board vb_fixtures)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
  endif()
endforeach()
add_library(dorv_virtual_board_interim INTERFACE)
target_link_libraries(dorv_virtual_board_interim INTERFACE dorv)
set_target_properties(dorv_virtual_board_interim PROPERTIES EXPORT_NAME virtual_board)
file(GLOB_RECURSE DORV_VIRTUAL_BOARD_INTERIM_HEADERS RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/virtual_board/*.h)
list(APPEND DORV_VIRTUAL_BOARD_INTERIM_HEADERS platform/base_general/gen_clock.h)
