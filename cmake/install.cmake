# `cmake --install` puts the library, its header and the package files in place,
# so that find_package(corvanessl) and pkg-config --libs corvanessl work.
include(CMakePackageConfigHelpers)

install(TARGETS corvanessl EXPORT corvanesslTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/corvanessl.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/corvanessl/components.def
              ${PROJECT_BINARY_DIR}/include/corvanessl/constants.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvanessl)
install(EXPORT corvanesslTargets NAMESPACE corvanessl:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/corvanessl)

file(WRITE ${PROJECT_BINARY_DIR}/corvanesslConfig.cmake.in
  "@PACKAGE_INIT@\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/corvanesslTargets.cmake\")\n")
configure_package_config_file(${PROJECT_BINARY_DIR}/corvanesslConfig.cmake.in
  ${PROJECT_BINARY_DIR}/corvanesslConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/corvanessl)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvanesslConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/corvanesslConfig.cmake ${PROJECT_BINARY_DIR}/corvanesslConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/corvanessl)

# pkg-config: the way from lib/pkgconfig back up to the prefix, whatever the prefix
# is at install time. Absolute install directories cannot move with the prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "corvanessl.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH CRV_PC_PREFIX_FROM_PCDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" CRV_PC_PREFIX_FROM_PCDIR "${CRV_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvanessl.pc.in ${PROJECT_BINARY_DIR}/corvanessl.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvanessl.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
