# Puts back the install manifest that cpack_manifest_save.cmake kept aside,
# once CPack has staged the files (CPACK_PRE_BUILD_SCRIPTS), and drops the
# manifest of the staging install.

set(manifest "${CPACK_KORTEL_INSTALL_MANIFEST}")
set(kept "${manifest}.kept-by-cpack")
if(EXISTS "${kept}")
  file(RENAME "${kept}" "${manifest}")
elseif(EXISTS "${kept}.none")
  file(REMOVE "${manifest}" "${kept}.none")
endif()
