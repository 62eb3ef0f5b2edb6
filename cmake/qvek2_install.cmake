# Install rules of the library: both library flavours, the public header, a
# relocatable pkg-config file, the CMake package and the manual page. The tool
# and its alternate names are installed by programs/tool/.
include(CMakePackageConfigHelpers)

set(QVEK2_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvek2)

install(TARGETS qvek2_static qvek2_shared
  EXPORT qvek2Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/lib/qvek2.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT qvek2Targets
  NAMESPACE qvek2::
  DESTINATION ${QVEK2_CMAKE_PACKAGE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/qvek2Config.cmake.in
  ${PROJECT_BINARY_DIR}/qvek2Config.cmake
  INSTALL_DESTINATION ${QVEK2_CMAKE_PACKAGE_DIR})
# Same major version: 2.x readers of the same stream format and calls.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/qvek2ConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qvek2Config.cmake
  ${PROJECT_BINARY_DIR}/qvek2ConfigVersion.cmake
  DESTINATION ${QVEK2_CMAKE_PACKAGE_DIR})

# The pkg-config file names its prefix relative to its own directory, so the
# installed tree may be moved (or staged with --prefix) and still be found.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "qvek2: CMAKE_INSTALL_LIBDIR must be relative to the prefix")
endif()
file(RELATIVE_PATH QVEK2_PC_PREFIX_FROM_PCDIR
  /qvek2-root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /qvek2-root)
string(REGEX REPLACE "/$" "" QVEK2_PC_PREFIX_FROM_PCDIR "${QVEK2_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qvek2.pc.in ${PROJECT_BINARY_DIR}/qvek2.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvek2.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

qvek2_manual_page(${PROJECT_SOURCE_DIR}/qvek2.1)

# Package checks: the exported symbols of the shared library, C and C++
# consumers built against a staged install through pkg-config and
# find_package, and the manual page.
if(QVEK2_BUILD_TESTS)
  set(QVEK2_CONSUMER_FLAGS "")
  if(QVEK2_SANITIZE)
    set(QVEK2_CONSUMER_FLAGS "-fsanitize=address,undefined")
  endif()
  add_test(NAME package_exported_symbols
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/package/check_exports.sh
            $<TARGET_FILE:qvek2_shared> ${PROJECT_SOURCE_DIR}/lib/qvek2.h)
  add_test(NAME package_consumers
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/package/run_package_test.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/package-test
            ${CMAKE_COMMAND} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
            ${PROJECT_VERSION} ${QVEK2_VERSION_TEXT} "${QVEK2_CONSUMER_FLAGS}")
  set_tests_properties(package_consumers PROPERTIES TIMEOUT 600)
  find_program(QVEK2_GROFF groff)
  if(QVEK2_GROFF)
    add_test(NAME manual_page_renders
      COMMAND sh ${PROJECT_SOURCE_DIR}/tests/package/check_manual.sh
              ${QVEK2_MANUAL_DIR}/qvek2.1 ${QVEK2_VERSION_TEXT}
              QVEK2 QVEK qunvek2 qvcat .qv2 .tqv .out "EXIT STATUS" "MEMORY USE")
  endif()
endif()
