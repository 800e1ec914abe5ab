# The installed kestrup: the tool, the writer and file-access layer as one
# library (static by default, shared with BUILD_SHARED_LIBS), its public
# headers under include/kestrup/, a CMake package (kestrup::zip), a
# pkg-config file, the man page, README and licence; and CPack settings for
# a Debian package (Linux) and a zip of kestrup.exe (Windows).
#
# Included from the top-level list file once the writer, file-access and
# platform targets exist: the library is made of their objects, so a source
# added to one of them reaches the installed library too.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTRUP_DOCS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE)

if(WIN32)
  # kestrup.exe ships alone, beside its README and licence.
  install(TARGETS kestrup RUNTIME DESTINATION .)
  install(FILES ${KESTRUP_DOCS} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  install(TARGETS kestrup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # On POSIX the Windows table runs on our stand-in for the Windows calls:
  # its code goes into the library, its header stays behind, and a shared
  # library exports only the operations of the public headers.
  # The library takes the parts' objects, so that each source is compiled
  # once in a build; they are position-independent for it.
  set(kestrup_lib_objects)
  foreach(part kestrup_zip kestrup_io kestrup_platform)
    set_target_properties(${part} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    list(APPEND kestrup_lib_objects $<TARGET_OBJECTS:${part}>)
  endforeach()
  add_library(kestrup_lib ${kestrup_lib_objects})
  add_library(kestrup::zip ALIAS kestrup_lib)
  target_include_directories(kestrup_lib
    PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/io
    INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The headers use inline variables and [[nodiscard]].
  target_compile_features(kestrup_lib INTERFACE cxx_std_17)
  target_link_libraries(kestrup_lib PRIVATE ZLIB::ZLIB)
  set_target_properties(kestrup_lib PROPERTIES
    OUTPUT_NAME kestrup
    EXPORT_NAME zip
    POSITION_INDEPENDENT_CODE ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  if(BUILD_SHARED_LIBS)
    set(kestrup_symbols ${PROJECT_SOURCE_DIR}/cmake/libkestrup.map)
    target_link_options(kestrup_lib PRIVATE "LINKER:--version-script=${kestrup_symbols}")
    set_property(TARGET kestrup_lib APPEND PROPERTY LINK_DEPENDS ${kestrup_symbols})
  endif()

  install(TARGETS kestrup_lib EXPORT kestrupTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Unspecified
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Only the public headers; they include each other by bare name.
  install(FILES io/ioapi.h io/iowin32.h zip/zip.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrup)

  set(kestrup_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestrup)
  install(EXPORT kestrupTargets NAMESPACE kestrup:: DESTINATION ${kestrup_cmake_dir})
  configure_package_config_file(cmake/kestrupConfig.cmake.in ${PROJECT_BINARY_DIR}/kestrupConfig.cmake
    INSTALL_DESTINATION ${kestrup_cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrupConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/kestrupConfig.cmake ${PROJECT_BINARY_DIR}/kestrupConfigVersion.cmake
          DESTINATION ${kestrup_cmake_dir})

  # The pkg-config file finds the prefix from its own place, so that a
  # relocated install (DESTDIR, a package) still works. A static library
  # needs zlib on every link; a shared one carries it.
  set(kestrup_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH KESTRUP_PC_TO_PREFIX /${kestrup_pc_dir} /)
  string(REGEX REPLACE "/$" "" KESTRUP_PC_TO_PREFIX "${KESTRUP_PC_TO_PREFIX}")
  if(BUILD_SHARED_LIBS)
    set(KESTRUP_PC_REQUIRES "Requires.private: zlib")
  else()
    set(KESTRUP_PC_REQUIRES "Requires: zlib")
  endif()
  configure_file(cmake/kestrup.pc.in ${PROJECT_BINARY_DIR}/kestrup.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kestrup.pc DESTINATION ${kestrup_pc_dir})

  configure_file(doc/kestrup.1.in ${PROJECT_BINARY_DIR}/kestrup.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kestrup.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${KESTRUP_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kestrup developers")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # Depends: what the tool and a shared library link (libc, zlib), found by
  # dpkg-shlibdeps. Building against the library needs zlib's development
  # files too, which the tool alone does not.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zlib1g-dev")
endif()

set(CPACK_PACKAGE_NAME kestrup)
# The version as written in project(): "1.01" stays "1.01".
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "creates ZIP archives from disk files; ZIP writer library")
set(CPACK_PACKAGE_DESCRIPTION "kestrup creates a new ZIP archive from files named on its command line or in list files, stored or deflated with zlib. The package also holds the archive writer as a library for C++, with a CMake package and a pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
