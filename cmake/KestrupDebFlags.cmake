# Debian's build flags for a build that makes the Debian packages: what
# dpkg-buildflags gives with every hardening feature on (stack protector,
# fortified functions, read-only relocations, immediate binding), as a
# package built by Debian's own tools would have them. The build type keeps
# its optimisation level: -O2 and -g are left out of dpkg-buildflags' set.
#
# On by default for a build for /usr (the deb preset, a packager's
# configure) where dpkg-buildflags exists and no sanitizer is on; off
# elsewhere (KESTRUP_DEB_BUILDFLAGS names the choice). Included before any
# target is defined, so that every one takes the flags.
set(kestrup_deb_flags_default OFF)
if(NOT WIN32 AND CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT KESTRUP_SANITIZE AND NOT KESTRUP_TSAN
   AND NOT KESTRUP_FUZZ)
  find_program(KESTRUP_DPKG_BUILDFLAGS dpkg-buildflags)
  if(KESTRUP_DPKG_BUILDFLAGS)
    set(kestrup_deb_flags_default ON)
  endif()
endif()
option(KESTRUP_DEB_BUILDFLAGS "Build with Debian's hardening flags from dpkg-buildflags (default: a /usr build)"
       ${kestrup_deb_flags_default})
if(KESTRUP_DEB_BUILDFLAGS)
  find_program(KESTRUP_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  set(KESTRUP_DEB_FLAGS "")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all "DEB_CXXFLAGS_MAINT_STRIP=-O2 -g"
              ${KESTRUP_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    if(kind STREQUAL "LDFLAGS")
      add_link_options(${flags})
    else()
      add_compile_options(${flags})
    endif()
    list(APPEND KESTRUP_DEB_FLAGS ${flags})
  endforeach()
  message(STATUS "kestrup: Debian's build flags: ${KESTRUP_DEB_FLAGS}")
endif()
