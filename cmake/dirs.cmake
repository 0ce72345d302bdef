# dirs.cmake: the installation directories (GNUInstallDirs), decided before
# any subproject includes GNUInstallDirs with its own idea of them: Debian
# keeps libraries in the multiarch directory, under /usr/local as well.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
      "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
