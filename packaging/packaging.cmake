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
# Manual pages and the changelog as Debian ships them: compressed with
# gzip -9n (no name or time stamp: the same bytes from every build).
set(veltra_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltra-nas-offload)
set(veltra_gz_dir ${PROJECT_BINARY_DIR}/packaging)
set(veltra_gz_files)
foreach(source host/nashost.1 array/veltra-array.1 packaging/debian/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${veltra_gz_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${veltra_gz_dir}
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${veltra_gz_dir}/${name}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "gzip ${source}")
  list(APPEND veltra_gz_files ${veltra_gz_dir}/${name}.gz)
endforeach()
add_custom_target(veltra_compressed_docs ALL DEPENDS ${veltra_gz_files})
install(FILES ${veltra_gz_dir}/nashost.1.gz ${veltra_gz_dir}/veltra-array.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT runtime)
# The documentation folder is named after the package.
install(FILES ${veltra_gz_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
  ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${veltra_doc_dir}
  COMPONENT runtime)

set(CPACK_PACKAGE_NAME veltra-nas-offload)
set(CPACK_PACKAGE_VENDOR "Veltra")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NAS offload plug-in for hypervisor hosts, with nashost and veltra-array")
# The extended description: lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
  "libveltraqznas.so asks a storage array to clone files, reserve their space
and report their allocation, through the array's NFS vendor extension
(NFSv3 and NFSv4.1). nashost loads it as the host does and probes an array:
does offload work, and if not, why. veltra-array plays such an array.")
set(CPACK_PACKAGE_CONTACT "Veltra NAS offload developers <nas-offload@veltra.invalid>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped binaries; their debugging information goes into the separate
# veltra-nas-offload-dbgsym package (.ddeb), found by build ID.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/fix_packages.cmake)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
