# Removes every file that an install from this build tree put in place, as
# listed in its install manifest. Run with
#   [DESTDIR=<stage>] cmake -DMANIFEST=<build>/install_manifest.txt -P uninstall.cmake
# The manifest holds the installed paths without DESTDIR, so an install into
# a staging directory is removed by giving the same DESTDIR again. Only the
# files are removed; directories stay, since others may share them.

if(NOT DEFINED MANIFEST)
  message(FATAL_ERROR "uninstall: MANIFEST is not set")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: no install manifest at ${MANIFEST}; "
                      "nothing has been installed from this build tree")
endif()

file(STRINGS "${MANIFEST}" installed_files)
set(left_behind "")
foreach(path IN LISTS installed_files)
  if(path STREQUAL "")
    continue()
  endif()
  set(path "$ENV{DESTDIR}${path}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      list(APPEND left_behind "${path}")
    endif()
  else()
    message(STATUS "Not present: ${path}")
  endif()
endforeach()

if(left_behind)
  list(JOIN left_behind "\n  " listed)
  message(FATAL_ERROR "uninstall: could not remove:\n  ${listed}")
endif()
