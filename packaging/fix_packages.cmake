# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS), for
# what the DEB generator gets wrong for this package (the md5sums of a
# package are written anew after any change to its files):
#  - it adds maintainer scripts calling ldconfig for any shared object
#    below /usr/lib, subdirectories included; the plug-in's directory is
#    private (the plug-in is only ever loaded by path): they are dropped;
#  - it leaves the compiler's .comment section in stripped binaries;
#  - the debugging-information package (.ddeb) lists the build tree's
#    absolute paths in its md5sums and has no documentation folder: its
#    md5sums are made anew and its folder links to the main package's (as
#    Debian's own -dbgsym packages do; it depends on that exact version).
function(veltra_rebuild tree package)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${package}"
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${package} failed")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.d?deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${package} failed")
  endif()

  if(package MATCHES "\\.deb$")
    # as Debian's own strip step does: no compiler notes in the binaries
    file(GLOB binaries "${tree}/usr/bin/*" "${tree}/usr/lib/veltra/*.so")
    foreach(binary IN LISTS binaries)
      execute_process(COMMAND objcopy --remove-section=.comment "${binary}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "objcopy --remove-section=.comment ${binary} failed")
      endif()
    endforeach()
    file(GLOB_RECURSE all_files RELATIVE "${tree}" "${tree}/usr/*")
    list(SORT all_files)
    set(sums "")
    foreach(file IN LISTS all_files)
      if(NOT IS_SYMLINK "${tree}/${file}")
        file(MD5 "${tree}/${file}" sum)
        string(APPEND sums "${sum}  ${file}\n")
      endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
    foreach(script postinst postrm)
      set(path "${tree}/DEBIAN/${script}")
      if(EXISTS "${path}")
        file(READ "${path}" text)
        string(REGEX REPLACE
          "#![^\n]*\n|set -e\n|ldconfig\n|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n|fi\n|[ \t\n]"
          "" rest "${text}")
        if(NOT rest STREQUAL "")
          message(FATAL_ERROR "${script} of ${package} does more than ldconfig:\n${text}")
        endif()
        file(REMOVE "${path}")
      endif()
    endforeach()
  else()
    execute_process(COMMAND dpkg-deb --field "${package}" Package Depends
                    OUTPUT_VARIABLE fields OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT fields MATCHES "Package: ([^\n]+)-dbgsym\nDepends: ([^ \n]+) \\(=")
      message(FATAL_ERROR "${package}: not a -dbgsym package of a main package: ${fields}")
    endif()
    set(main "${CMAKE_MATCH_2}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${main}" "${tree}/usr/share/doc/${main}-dbgsym" SYMBOLIC)
    file(GLOB_RECURSE debug_files RELATIVE "${tree}" "${tree}/usr/*.debug")
    list(SORT debug_files)
    set(sums "")
    foreach(file IN LISTS debug_files)
      file(CHMOD "${tree}/${file}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      file(MD5 "${tree}/${file}" sum)
      string(APPEND sums "${sum}  ${file}\n")
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  endif()
  veltra_rebuild("${tree}" "${package}")
  file(REMOVE_RECURSE "${tree}")
endforeach()
