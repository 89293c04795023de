# What `cmake --install` puts where, and the Debian package `cpack -G DEB`
# makes of it. The plug-in goes into a directory of its own below LIBDIR:
# it is only ever loaded by path (nashost finds it there, relative to its
# own bin directory, wherever the package is unpacked).
install(TARGETS veltraqznas
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/veltra
  COMPONENT runtime)
install(TARGETS nashost veltra-array
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/host/nashost.1 ${PROJECT_SOURCE_DIR}/array/veltra-array.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT runtime)

set(CPACK_PACKAGE_NAME veltra-nas-offload)
set(CPACK_PACKAGE_VENDOR "Veltra")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NAS offload plug-in for hypervisor hosts, with nashost and veltra-array")
set(CPACK_PACKAGE_DESCRIPTION
  "libveltraqznas.so asks a storage array to clone files, reserve their space and report their
allocation through the array's NFS vendor extension. nashost loads it as the host does
(and probes an array: does offload work, and if not, why); veltra-array plays an array.")
set(CPACK_PACKAGE_CONTACT "Veltra NAS offload developers <nas-offload@veltra.invalid>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES OFF)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
