# docs.cmake: the manual pages and the shell completion.
#
# The pages are generated from the programs' own --help (help2man) with the
# sections help cannot carry (files, environment, signals) from
# man/<program>.h2m; vzcfg's page also lists every command with its
# options, taken from `vzcfg TABLE ACTION --help`. The platform settings
# belong to no program, so their page, vzplatform(7), is written by hand
# (man/vzplatform.7) and installed beside the others. A cross build cannot
# run its programs and makes no pages, and says so when installed.
#
# Without help2man a native build makes no pages either; it builds and
# runs (the run command needs no pages), but installing the daemon
# component (cmake --install, cpack) stops and names the package, so no
# install or package quietly lacks its pages. VZ_MAN=OFF installs without
# them on purpose.
option(VZ_MAN "Make and install the manual pages (needs help2man)" ON)
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
set(VZ_MAN_BUILD ${CMAKE_BINARY_DIR}/man)
set(VZ_MAN_PAGES "")
if(NOT VZ_MAN)
  message(STATUS "VZ_MAN is off: no manual pages are made or installed")
elseif(CMAKE_CROSSCOMPILING)
  message(STATUS "a cross build runs no programs: no manual pages are made")
  install(CODE "message(WARNING \"a cross build installs no manual pages\")" COMPONENT daemon)
elseif(NOT HELP2MAN OR NOT GZIP)
  set(vz_missing "")
  foreach(tool HELP2MAN GZIP)
    if(NOT ${tool})
      string(TOLOWER ${tool} name)
      list(APPEND vz_missing "${name} (Debian package ${name})")
    endif()
  endforeach()
  list(JOIN vz_missing " and " vz_missing)
  set(vz_man_message "the manual pages need ${vz_missing}, which .ci/install-deps \
installs: this build makes no pages, and installing the daemon component (cmake \
--install, cpack) stops here. Install it and configure again, or configure with \
-DVZ_MAN=OFF to install without pages")
  message(STATUS "${vz_man_message}")
  install(CODE "message(FATAL_ERROR \"${vz_man_message}\")" COMPONENT daemon)
else()
  set(VZ_MAN_NAMES
    vzd "certificate-enrolment configuration daemon"
    vzcfg "configure and inspect the certificate-enrolment daemon's tables"
    vzsnmp "SNMP subagent of the certificate-enrolment configuration")
  foreach(tool vzd vzcfg vzsnmp)
    if(NOT TARGET ${tool})
      continue()
    endif()
    set(includes --include=${CMAKE_SOURCE_DIR}/man/common-env.h2m)
    set(depends ${tool} ${CMAKE_SOURCE_DIR}/man/common-env.h2m)
    if(EXISTS ${CMAKE_SOURCE_DIR}/man/${tool}.h2m)
      list(APPEND includes --include=${CMAKE_SOURCE_DIR}/man/${tool}.h2m)
      list(APPEND depends ${CMAKE_SOURCE_DIR}/man/${tool}.h2m)
    endif()
    set(pre_steps "")
    if(tool STREQUAL "vzcfg")
      set(commands ${VZ_MAN_BUILD}/vzcfg-commands.h2m)
      set(pre_steps COMMAND sh ${CMAKE_SOURCE_DIR}/man/vzcfg-commands.sh $<TARGET_FILE:vzcfg>
                            > ${commands})
      list(APPEND includes --include=${commands})
      list(APPEND depends ${CMAKE_SOURCE_DIR}/man/vzcfg-commands.sh)
    endif()
    list(FIND VZ_MAN_NAMES ${tool} at)
    math(EXPR at "${at} + 1")
    list(GET VZ_MAN_NAMES ${at} what)
    set(page ${VZ_MAN_BUILD}/${tool}.8)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VZ_MAN_BUILD}
      ${pre_steps}
      COMMAND ${HELP2MAN} --no-info --section=8 --name=${what}
              --version-string=${PROJECT_VERSION} ${includes}
              --output=${page} $<TARGET_FILE:${tool}>
      COMMAND ${GZIP} -9nf ${page}
      DEPENDS ${depends}
      COMMENT "Writing the manual page ${tool}(8)" VERBATIM)
    list(APPEND VZ_MAN_PAGES ${page}.gz)
  endforeach()
  set(settings_page ${VZ_MAN_BUILD}/vzplatform.7)
  add_custom_command(OUTPUT ${settings_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VZ_MAN_BUILD}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/man/vzplatform.7 ${settings_page}
    COMMAND ${GZIP} -9nf ${settings_page}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/vzplatform.7
    COMMENT "Writing the manual page vzplatform(7)" VERBATIM)
  add_custom_target(man ALL DEPENDS ${VZ_MAN_PAGES} ${settings_page}.gz)
  install(FILES ${VZ_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT daemon)
  install(FILES ${settings_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT daemon)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/completion/vzcfg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT daemon)
if(EXISTS /usr/share/bash-completion/bash_completion AND VZ_NATIVE_HOST)
  add_test(NAME vzcfg_bash_completion
    COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/completion_test.sh
            ${CMAKE_SOURCE_DIR}/completion/vzcfg $<TARGET_FILE_DIR:vzcfg>)
  set_tests_properties(vzcfg_bash_completion PROPERTIES LABELS packaging)
endif()
