# rooms.cmake: how a target's include path holds only the rooms it may use.
#
# Sources name a header by its room ("frame/db.h", "format/store_format.h",
# "common/status_names.h"), so putting the source root on an include path
# would open every room to every target. Instead each room has a view: a
# directory in the build tree that holds one link, named after the room, to
# the room's folder. A target's include path lists the views of its own room
# and the rooms it may use, and nothing else.

# vz_room_view(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>...): adds the
# views of the given source folders (e.g. frame, tools/common) to target's
# include path. The link in a view is named after the folder's last part.
function(vz_room_view target scope)
  foreach(folder ${ARGN})
    string(REPLACE "/" "_" view_name ${folder})
    set(view ${CMAKE_BINARY_DIR}/rooms/${view_name})
    get_filename_component(link_name ${folder} NAME)
    if(NOT IS_SYMLINK ${view}/${link_name})
      file(MAKE_DIRECTORY ${view})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${view}/${link_name} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${view})
  endforeach()
endfunction()

# The platform headers that only the tools may use: the election of the
# one writer across machines (vzplat/election.h, declared in every build,
# its work in the cluster module) is the daemon's, not the library's, and
# so is an open on a backend other than the settings' (vzplat/pss2_named.h,
# a repair's backup), the reads one operation holds across its handles
# (vzplat/pss2_held_reads.h, the daemon's partial set) and the keys beside
# a database's entries (vzplat/pss2_foreign.h, the store check's). A
# library room finds, ahead of the platform's own, a header of that name
# that stops the build.
set(VZ_TOOLS_ONLY_HEADERS vzplat/election.h vzplat/pss2_named.h vzplat/pss2_held_reads.h
    vzplat/pss2_foreign.h)
function(vz_tools_only_headers target)
  set(view ${CMAKE_BINARY_DIR}/rooms/tools_only)
  foreach(header ${VZ_TOOLS_ONLY_HEADERS})
    if(NOT EXISTS ${view}/${header})
      file(WRITE ${view}/${header}
        "#error \"${header} is the tools' (cmake/rooms.cmake): the library cannot use it\"\n")
    endif()
  endforeach()
  target_include_directories(${target} BEFORE PRIVATE ${view})
endfunction()

# vz_library_room(<room> [USES <room>...]): the room's sources (<room>/*.cc)
# as the object library vz_<room>, built for the shared object: hidden
# visibility, the project's warnings, the exported interface and the
# platform's public headers, its own room and the rooms it uses.
function(vz_library_room room)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${room}/*.cc)
  add_library(vz_${room} OBJECT ${sources})
  target_include_directories(vz_${room} PUBLIC ${CMAKE_SOURCE_DIR}/include)
  vz_tools_only_headers(vz_${room})
  vz_room_view(vz_${room} PRIVATE ${room} ${arg_USES})
  target_compile_definitions(vz_${room} PRIVATE VZ_BUILDING_LIBRARY)
  target_compile_options(vz_${room} PRIVATE ${VZ_WARNINGS}
    -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_libraries(vz_${room} PUBLIC vzplatform)
endfunction()
