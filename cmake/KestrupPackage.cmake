# The installed kestrup: the tool, the writer and file-access layer as a
# library, both static (libkestrup.a) and shared (libkestrup.so.2), its
# public headers under include/kestrup/, a CMake package (kestrup::zip,
# kestrup::zip_static, kestrup::zip_shared), pkg-config files (kestrup,
# kestrup-static), the man page, README with its pages and licence; and CPack settings for
# three Debian packages (Linux) and a zip of kestrup.exe (Windows).
#
# Included from the top-level list file once the writer, file-access and
# platform targets exist: the libraries are made of their objects, so a
# source added to one of them reaches the installed libraries too.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The shared library's ABI: raise it with every change that breaks a program
# linked against the last one (the extern "C" linkage of the API made it 2).
set(KESTRUP_SOVERSION 2)
# The Debian packages' revision of the upstream version.
set(KESTRUP_DEB_RELEASE 1)
set(KESTRUP_PACKAGE_MAINTAINER "kestrup developers <kestrup@example.org>" CACHE STRING
    "Maintainer of the Debian packages (name <address>)")

# The pages README links to, installed beside it so that its links hold.
file(GLOB KESTRUP_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/*.md)

if(WIN32)
  # kestrup.exe ships alone, beside its README, its pages and licence.
  install(TARGETS kestrup RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  install(FILES ${KESTRUP_DOC_PAGES} DESTINATION doc)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_STRIP_FILES ON)
else()
  # The Debian packages, named as the components are: kestrup (the tool and
  # its manual), libkestrup2 (the shared library) and libkestrup-dev
  # (headers, static library, CMake and pkg-config files).
  set(tool_component tool)
  set(runtime_component runtime)
  set(dev_component dev)

  install(TARGETS kestrup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${tool_component})

  # On POSIX the Windows table runs on our stand-in for the Windows calls:
  # its code goes into the libraries, its header stays behind, and neither
  # library defines a name beyond the public headers at global scope (the
  # stand-in lives in namespace kestrup_platform, the writer's helpers in
  # zip_internal). The shared library exports only the API.
  # The libraries take the parts' objects, so that each source is compiled
  # once in a build; they are position-independent for the shared one.
  set(kestrup_lib_objects)
  foreach(part kestrup_zip kestrup_io kestrup_platform)
    set_target_properties(${part} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    list(APPEND kestrup_lib_objects $<TARGET_OBJECTS:${part}>)
  endforeach()
  add_library(kestrup_lib STATIC ${kestrup_lib_objects})
  add_library(kestrup_shared SHARED ${kestrup_lib_objects})
  add_library(kestrup::zip_static ALIAS kestrup_lib)
  add_library(kestrup::zip_shared ALIAS kestrup_shared)
  add_library(kestrup::zip ALIAS kestrup_shared)
  set(kestrup_symbols ${PROJECT_SOURCE_DIR}/cmake/libkestrup.map)
  target_link_options(kestrup_shared PRIVATE "LINKER:--version-script=${kestrup_symbols}")
  if(NOT KESTRUP_SANITIZE AND NOT KESTRUP_TSAN)
    # Every symbol resolved at link time: the library names all it needs.
    # (clang leaves a sanitizer's runtime to the program that loads it.)
    target_link_options(kestrup_shared PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(TARGET kestrup_shared APPEND PROPERTY LINK_DEPENDS ${kestrup_symbols})
  set_target_properties(kestrup_shared PROPERTIES
    OUTPUT_NAME kestrup
    EXPORT_NAME zip_shared
    VERSION ${KESTRUP_SOVERSION}.0.0
    SOVERSION ${KESTRUP_SOVERSION})
  set_target_properties(kestrup_lib PROPERTIES
    OUTPUT_NAME kestrup
    EXPORT_NAME zip_static
    POSITION_INDEPENDENT_CODE ON)
  foreach(lib kestrup_lib kestrup_shared)
    target_include_directories(${lib}
      PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/io
      INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    # zlib is part of the interface: a program writing raw entries deflates
    # and checksums with it, so it is linked into the program even beside the
    # shared library (else "DSO missing from command line").
    target_link_libraries(${lib} PUBLIC ZLIB::ZLIB)
  endforeach()

  install(TARGETS kestrup_shared EXPORT kestrupTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${runtime_component} NAMELINK_COMPONENT ${dev_component})
  install(TARGETS kestrup_lib EXPORT kestrupTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${dev_component})
  # Only the public headers; they include each other by bare name.
  install(FILES io/ioapi.h io/iowin32.h zip/zip.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrup COMPONENT ${dev_component})

  set(kestrup_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestrup)
  install(EXPORT kestrupTargets NAMESPACE kestrup:: DESTINATION ${kestrup_cmake_dir} COMPONENT ${dev_component})
  configure_package_config_file(cmake/kestrupConfig.cmake.in ${PROJECT_BINARY_DIR}/kestrupConfig.cmake
    INSTALL_DESTINATION ${kestrup_cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrupConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/kestrupConfig.cmake ${PROJECT_BINARY_DIR}/kestrupConfigVersion.cmake
          DESTINATION ${kestrup_cmake_dir} COMPONENT ${dev_component})

  # pkg-config: kestrup links the shared library, kestrup-static the static
  # one (which needs no C++ runtime: a C program links it as it is). Both
  # require zlib publicly, for the programs that call it too. The files find
  # the prefix from their own place, so that a relocated install (DESTDIR, a
  # package) still works.
  set(kestrup_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH KESTRUP_PC_TO_PREFIX /${kestrup_pc_dir} /)
  string(REGEX REPLACE "/$" "" KESTRUP_PC_TO_PREFIX "${KESTRUP_PC_TO_PREFIX}")
  set(KESTRUP_PC_NAME kestrup)
  set(KESTRUP_PC_FORM "shared library")
  set(KESTRUP_PC_LIBS "-L\${libdir} -lkestrup")
  configure_file(cmake/kestrup.pc.in ${PROJECT_BINARY_DIR}/kestrup.pc @ONLY)
  set(KESTRUP_PC_NAME kestrup-static)
  set(KESTRUP_PC_FORM "static library")
  set(KESTRUP_PC_LIBS "\${libdir}/libkestrup.a")
  configure_file(cmake/kestrup.pc.in ${PROJECT_BINARY_DIR}/kestrup-static.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kestrup.pc ${PROJECT_BINARY_DIR}/kestrup-static.pc
          DESTINATION ${kestrup_pc_dir} COMPONENT ${dev_component})

  # The manual, compressed as man-db expects it of an installed page.
  find_program(KESTRUP_GZIP gzip REQUIRED)
  configure_file(doc/kestrup.1.in ${PROJECT_BINARY_DIR}/kestrup.1 @ONLY)
  execute_process(COMMAND ${KESTRUP_GZIP} -9nc ${PROJECT_BINARY_DIR}/kestrup.1
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/kestrup.1.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/kestrup.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${tool_component})

  # README, its pages and licence in a prefix install (components that no
  # package takes). The packages carry the licence as their machine-readable
  # copyright file instead, and README and its pages as Debian wants
  # documentation: each file over 4 KiB compressed with gzip -9n, as
  # dh_compress does (the copies and their compressed forms are made at
  # configure time, so that a change to a page configures again).
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
  install(FILES ${KESTRUP_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc COMPONENT docs)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)
  foreach(page IN ITEMS ${PROJECT_SOURCE_DIR}/README.md ${KESTRUP_DOC_PAGES})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${page})
    get_filename_component(subdir ${relative} DIRECTORY)
    set(copy ${PROJECT_BINARY_DIR}/debian/doc/${relative})
    configure_file(${page} ${copy} COPYONLY)
    file(SIZE ${copy} size)
    if(size GREATER 4096)
      execute_process(COMMAND ${KESTRUP_GZIP} -9nc ${copy} OUTPUT_FILE ${copy}.gz COMMAND_ERROR_IS_FATAL ANY)
      set(copy ${copy}.gz)
    endif()
    install(FILES ${copy} DESTINATION ${CMAKE_INSTALL_DOCDIR}/${subdir} COMPONENT ${tool_component} EXCLUDE_FROM_ALL)
  endforeach()

  # Each package's /usr/share/doc/<package>: copyright and changelog.Debian.gz,
  # installed only for the packages (EXCLUDE_FROM_ALL keeps them out of a
  # plain install).
  set(KESTRUP_DEB_VERSION ${PROJECT_VERSION}-${KESTRUP_DEB_RELEASE})
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  # The licence text below its title and copyright lines, as a copyright
  # file's paragraph: each line indented, blank lines as " .".
  string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" licence "${licence}")
  string(REGEX REPLACE "\n+$" "" licence "${licence}")
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " KESTRUP_LICENCE_TEXT " ${licence}")
  set(debian_dir ${PROJECT_BINARY_DIR}/debian)
  configure_file(cmake/debian/copyright.in ${debian_dir}/copyright @ONLY)
  configure_file(cmake/debian/changelog.in ${debian_dir}/changelog @ONLY)
  execute_process(COMMAND ${KESTRUP_GZIP} -9nc ${debian_dir}/changelog
                  OUTPUT_FILE ${debian_dir}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
  foreach(package IN ITEMS kestrup:${tool_component} libkestrup${KESTRUP_SOVERSION}:${runtime_component}
                           libkestrup-dev:${dev_component})
    string(REPLACE ":" ";" package "${package}")
    list(GET package 0 name)
    list(GET package 1 component)
    install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL ${tool_component} ${runtime_component} ${dev_component})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTRUP_DEB_RELEASE})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRUP_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_STRIP_FILES ON)
  # Depends of the tool and the shared library: what they link (libc, zlib,
  # libstdc++), found by dpkg-shlibdeps; and libdeflate for the tool alone,
  # which loads it when KESTRUP_ENGINE asks for it rather than linking it
  # (tool/libdeflate_runtime.h), so that it is named here, as its symbols
  # file gives the calls the tool makes.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # shlibs for libkestrup.so.2: a program built against this version needs
  # at least this version.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  string(TOUPPER ${tool_component} tool)
  string(TOUPPER ${runtime_component} runtime)
  string(TOUPPER ${dev_component} dev)
  set(CPACK_DEBIAN_${tool}_PACKAGE_NAME kestrup)
  set(CPACK_DEBIAN_${tool}_PACKAGE_SECTION utils)
  if(KESTRUP_HAVE_LIBDEFLATE)
    set(CPACK_DEBIAN_${tool}_PACKAGE_DEPENDS "libdeflate0 (>= 1.0)")
  endif()
  set(CPACK_DEBIAN_${tool}_DESCRIPTION "creates ZIP archives from disk files
kestrup creates a new ZIP archive from files named on its command line or
in list files, stored or deflated with zlib or libdeflate, optionally on
several threads.")
  set(CPACK_DEBIAN_${runtime}_PACKAGE_NAME libkestrup${KESTRUP_SOVERSION})
  set(CPACK_DEBIAN_${runtime}_PACKAGE_SECTION libs)
  # The loader's cache is refreshed by libc's ldconfig trigger; CPack's
  # postinst and postrm, which call ldconfig themselves, are dropped after
  # the build (finish-packages.cmake), where the library and its
  # development files are also made Multi-Arch: same. Its symbols file
  # (cmake/debian/symbols) gives each exported symbol with the version that
  # brought it, for dpkg-shlibdeps: a symbol added to libkestrup.map is
  # added there too, with the new version.
  set(CPACK_DEBIAN_${runtime}_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
      ${PROJECT_SOURCE_DIR}/cmake/debian/symbols)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/finish-packages.cmake)
  # lintian's one false alarm about the library, with its reason.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME libkestrup${KESTRUP_SOVERSION}
          COMPONENT ${runtime_component} EXCLUDE_FROM_ALL)
  set(CPACK_DEBIAN_${runtime}_DESCRIPTION "ZIP archive writer library
libkestrup writes ZIP archives (stored and deflated entries, ZIP64) front
to back through a table of file functions. This package holds the shared
library.")
  set(CPACK_DEBIAN_${dev}_PACKAGE_NAME libkestrup-dev)
  set(CPACK_DEBIAN_${dev}_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_${dev}_PACKAGE_DEPENDS
      "libkestrup${KESTRUP_SOVERSION} (= ${KESTRUP_DEB_VERSION}), zlib1g-dev")
  set(CPACK_DEBIAN_${dev}_DESCRIPTION "ZIP archive writer library - development files
libkestrup writes ZIP archives (stored and deflated entries, ZIP64) front
to back through a table of file functions. This package holds the C
headers, the static library, and the CMake and pkg-config files.")
  # The packages are for a /usr install only, with the library in the
  # multiarch directory that GNUInstallDirs chose for that prefix.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/KestrupCPackOptions.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
       "if(CPACK_GENERATOR STREQUAL \"DEB\" AND NOT \"${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")\n"
       "  message(FATAL_ERROR \"the Debian packages need a build configured with -DCMAKE_INSTALL_PREFIX=/usr"
       " (cmake --preset deb)\")\n"
       "endif()\n")
endif()

set(CPACK_PACKAGE_NAME kestrup)
# The version as written in project(): "1.01" stays "1.01".
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "creates ZIP archives from disk files")
endif()
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
