# deb_prereqs.cmake: read by cpack before it makes packages (it is
# CPACK_PROJECT_CONFIG_FILE, see deb.cmake). The DEB generator needs tools
# a minimal Debian system lacks, and without some of them it would stop
# late with a message naming no package, or build packages that lack their
# dependencies: each missing tool is named here with its package, at once.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(vz_missing "")
  # tool, then the Debian package that has it
  foreach(pair "file;file" "dpkg-shlibdeps;dpkg-dev" "readelf;binutils" "strip;binutils")
    list(GET pair 0 tool)
    list(GET pair 1 package)
    find_program(vz_tool_${tool} ${tool})
    if(NOT vz_tool_${tool})
      list(APPEND vz_missing "${tool} (Debian package ${package})")
    endif()
  endforeach()
  if(vz_missing)
    list(JOIN vz_missing ", " vz_missing)
    message(FATAL_ERROR "cpack -G DEB needs ${vz_missing}: install them "
            "(.ci/install-deps installs them) and run cpack again")
  endif()
endif()
