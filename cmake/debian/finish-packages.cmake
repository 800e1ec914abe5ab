# Run by CPack after the Debian packages are made (CPACK_POST_BUILD_SCRIPTS),
# for what CPack's DEB generator does not do as these packages need:
# - it gives a package with a shared library a postinst and a postrm that
#   call ldconfig; the runtime package activates libc's ldconfig trigger
#   instead (its triggers file), so those two scripts are taken out again;
# - the runtime and development packages are Multi-Arch: same (their files
#   lie in the multiarch directory or are the same on every architecture),
#   a field CPack of CMake 3.25 cannot write.
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(name MATCHES "^libkestrup[0-9]+_.*\\.deb$")
    set(runtime TRUE)
  elseif(name MATCHES "^libkestrup-dev_.*\\.deb$")
    set(runtime FALSE)
  else()
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${dpkg_deb} --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(runtime)
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  endif()
  file(READ "${tree}/DEBIAN/control" control)
  if(NOT control MATCHES "(^|\n)Multi-Arch: ")
    string(STRIP "${control}" control)  # one paragraph: no blank line before the new field
    file(WRITE "${tree}/DEBIAN/control" "${control}\nMulti-Arch: same\n")
  endif()
  execute_process(COMMAND ${dpkg_deb} --root-owner-group -Zgzip --build "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
