# Run by the target pelzan_resources at every build: copies the resources fetched into the source
# tree (scripts/fetch-resources) into the build's resources folder beside the program, so that the
# program finds every resource in one folder whatever its working directory.
# -DSOURCE=<source tree>/resources/models -DDEST=<build>/resources/models -DFILES=a;b
foreach(name IN LISTS FILES)
  if(NOT EXISTS "${SOURCE}/${name}")
    message(FATAL_ERROR "${SOURCE}/${name} is missing: scripts/setup fetches it")
  endif()
  file(MAKE_DIRECTORY "${DEST}")
  file(COPY_FILE "${SOURCE}/${name}" "${DEST}/${name}" ONLY_IF_DIFFERENT)
endforeach()
