# What `cmake --install` puts in place: the two deliverables and the platform library they
# and the tools share, the tools and the USB broker, the public interface headers with a
# pkg-config file for front-end authors, a udev rule and a systemd unit for the broker, and a
# tmpfiles.d entry that makes the scanner locks' shared folder at boot.
# Nothing is registered by installing: `fenro-scan --register` does that.
include(GNUInstallDirs)

# Relative to the prefix unless absolute (udev and systemd read /usr/lib and /etc only).
set(FENRO_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Where the udev rule goes")
set(FENRO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the systemd unit goes")
set(FENRO_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING "Where the tmpfiles.d entry goes")

set(fenro_tools fenro-scan fenro-reg fenro-sti fenro-scanner-sim fenro-usbscan)
set_target_properties(${fenro_tools} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
set_target_properties(scanif stiusd PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS fenro_platform scanif stiusd LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ${fenro_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The interfaces a front-end or a still-image service programs against, and the platform
# services they are declared with.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/platform DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fenro
        FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/scanner_interface/scanif_interfaces.h
              ${PROJECT_SOURCE_DIR}/scanner_interface/scanif_records.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fenro/scanner_interface)
install(FILES ${PROJECT_SOURCE_DIR}/sti_driver/sti_interfaces.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fenro/sti_driver)

# The scanners' identifiers, as device control has them.
file(STRINGS ${PROJECT_SOURCE_DIR}/device_control/device_ids.h id_lines REGEX "constexpr unsigned short k")
foreach(line ${id_lines})
  if(line MATCHES "k(VendorId|ProductId1|ProductId2) = 0x([0-9A-Fa-f]+)")
    string(TOLOWER ${CMAKE_MATCH_2} FENRO_${CMAKE_MATCH_1})
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/70-fenro-scanner.rules.in
               ${PROJECT_BINARY_DIR}/install/70-fenro-scanner.rules @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/fenro-usbscan.service.in
               ${PROJECT_BINARY_DIR}/install/fenro-usbscan.service @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/fenro.pc.in ${PROJECT_BINARY_DIR}/install/fenro.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/70-fenro-scanner.rules DESTINATION ${FENRO_UDEV_RULES_DIR})
install(FILES ${PROJECT_BINARY_DIR}/install/fenro-usbscan.service DESTINATION ${FENRO_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_BINARY_DIR}/install/fenro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/install/fenro-tmpfiles.conf DESTINATION ${FENRO_TMPFILES_DIR}
        RENAME fenro.conf)
# A refused lock folder is mended with the installed entry, which the platform names.
if(IS_ABSOLUTE "${FENRO_TMPFILES_DIR}")
  set(fenro_tmpfiles_entry "${FENRO_TMPFILES_DIR}/fenro.conf")
else()
  set(fenro_tmpfiles_entry "${CMAKE_INSTALL_PREFIX}/${FENRO_TMPFILES_DIR}/fenro.conf")
endif()
target_compile_definitions(fenro_platform_core PRIVATE FENRO_TMPFILES_ENTRY="${fenro_tmpfiles_entry}")

if(FENRO_BUILD_TESTS)
  add_test(NAME Install.IntoAScratchPrefixPutsEveryFileInPlace
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPREFIX=${PROJECT_BINARY_DIR}/install-test
                   -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -P ${PROJECT_SOURCE_DIR}/cmake/install/check_install.cmake)
  # The broker's unit keeps a root daemon that parses device data confined: an exposure of
  # 2.5 at most as systemd rates it (skipped where systemd-analyze is missing).
  add_test(NAME Install.TheBrokersUnitIsConfinedToAnExposureOfAtMost2_5
           COMMAND sh -c "command -v systemd-analyze >/dev/null || exit 77
                          exec systemd-analyze security --offline=true --threshold=25 \"$0\""
                   ${PROJECT_BINARY_DIR}/install/fenro-usbscan.service)
  set_tests_properties(Install.TheBrokersUnitIsConfinedToAnExposureOfAtMost2_5 PROPERTIES SKIP_RETURN_CODE 77)
endif()
