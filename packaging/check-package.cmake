# Run by cpack once the package's files are staged, before the package is
# made: every file the package lists must be there, so that no package is
# made without a man page help2man could not make, or from a tree that was
# never built.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(missing)
foreach(file ${CPACK_VARNOK_PACKAGE_FILES})
  if(NOT EXISTS "${staged}/${file}")
    list(APPEND missing "${CPACK_PACKAGING_INSTALL_PREFIX}/${file}")
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "the package would lack ${missing}: build first (cmake --build), "
                      "with help2man installed for the man pages (apt-get install help2man)")
endif()
