# Read by cpack once per generator. For DEB, each package's description (first
# line the synopsis) comes from its component alone: CPack prepends the project
# summary unless the summary is its own default, so it is set to that default.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
