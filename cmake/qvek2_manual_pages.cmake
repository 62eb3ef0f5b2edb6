# Manual pages. The source pages leave the version out of their .TH line
# ("qvek2" alone); the build writes the configured version text in, so that
# the version lives in CMakeLists.txt only. `man ./qvek2.1` in the source tree
# reads the same page without the version.
set(QVEK2_MANUAL_DIR ${PROJECT_BINARY_DIR}/man)

# qvek2_manual_page(SOURCE): writes the page with its version into
# QVEK2_MANUAL_DIR, installs it in section 1 and adds it to
# QVEK2_MANUAL_PAGES (the checks render every page listed there).
function(qvek2_manual_page source)
  get_filename_component(name ${source} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} page)
  string(REGEX REPLACE "(\n\\.TH [^\n]* \"qvek2)\"" "\\1 ${QVEK2_VERSION_TEXT}\"" versioned "${page}")
  if(versioned STREQUAL page)
    message(FATAL_ERROR "${source}: the .TH line must name the program as \"qvek2\"")
  endif()
  # Replaced only when it changes, so a reconfigure rebuilds nothing. (Not
  # file(CONFIGURE): the pages' tables use @ as their column separator.)
  file(WRITE ${QVEK2_MANUAL_DIR}/${name}.new "${versioned}")
  file(COPY_FILE ${QVEK2_MANUAL_DIR}/${name}.new ${QVEK2_MANUAL_DIR}/${name} ONLY_IF_DIFFERENT)
  file(REMOVE ${QVEK2_MANUAL_DIR}/${name}.new)
  install(FILES ${QVEK2_MANUAL_DIR}/${name} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set_property(GLOBAL APPEND PROPERTY QVEK2_MANUAL_PAGES ${QVEK2_MANUAL_DIR}/${name})
endfunction()
