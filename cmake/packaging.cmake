# packaging.cmake: installing, finding and packaging the project. Included
# last from CMakeLists.txt, when every target exists.
include(${CMAKE_CURRENT_LIST_DIR}/install.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/service.cmake)
