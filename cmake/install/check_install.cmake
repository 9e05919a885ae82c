# Installs the build into a scratch prefix and checks that every file is there:
# cmake -DBUILD_DIR=... -DPREFIX=... -DLIBDIR=lib -P check_install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}): ${out}${err}")
endif()
set(expected
  ${LIBDIR}/libfenro_platform.so ${LIBDIR}/libscanif.so ${LIBDIR}/libstiusd.so
  bin/fenro-scan bin/fenro-reg bin/fenro-sti bin/fenro-scanner-sim bin/fenro-usbscan
  include/fenro/scanner_interface/scanif_interfaces.h include/fenro/scanner_interface/scanif_records.h
  include/fenro/sti_driver/sti_interfaces.h include/fenro/platform/com.h include/fenro/platform/types.h
  include/fenro/platform/file.h include/fenro/platform/registry.h
  ${LIBDIR}/pkgconfig/fenro.pc)
set(missing)
foreach(f ${expected})
  if(NOT EXISTS ${PREFIX}/${f})
    list(APPEND missing ${f})
  endif()
endforeach()
# The rule and the unit go where udev and systemd read them, under the prefix unless told otherwise.
file(GLOB_RECURSE rules ${PREFIX}/*/70-fenro-scanner.rules)
file(GLOB_RECURSE units ${PREFIX}/*/fenro-usbscan.service)
if(NOT rules)
  list(APPEND missing "udev rule 70-fenro-scanner.rules")
endif()
if(NOT units)
  list(APPEND missing "systemd unit fenro-usbscan.service")
endif()
file(GLOB_RECURSE tmpfiles ${PREFIX}/*/tmpfiles.d/fenro.conf)
if(NOT tmpfiles)
  list(APPEND missing "tmpfiles.d entry fenro.conf")
endif()
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()
file(READ ${rules} rule)
if(NOT rule MATCHES "TAG\\+=\"uaccess\"" OR NOT rule MATCHES "SYSTEMD_WANTS\\}\\+=\"fenro-usbscan.service\"")
  message(FATAL_ERROR "the udev rule neither gives the seat's user the node nor starts the broker: ${rule}")
endif()
if(NOT rule MATCHES "ACTION==\"add\\|change\"" OR NOT rule MATCHES "GROUP=\"scanner\"" OR NOT rule MATCHES "MODE=\"0660\"")
  message(FATAL_ERROR "the udev rule does not give the node to group scanner on add and change: ${rule}")
endif()
file(READ ${tmpfiles} entry)
if(NOT entry MATCHES "\nd /tmp/fenro-global 1777 root root -\n")
  message(FATAL_ERROR "the tmpfiles.d entry does not make the shared lock folder root's and open to all: ${entry}")
endif()
# The installed tools find their libraries.
execute_process(COMMAND ${PREFIX}/bin/fenro-usbscan --help RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed fenro-usbscan does not run: ${err}")
endif()
# Registering without a path registers the library of this install, wherever it was put.
execute_process(COMMAND ${CMAKE_COMMAND} -E env FENRO_REGISTRY=${PREFIX}/registry.sqlite
                        FENRO_GLOBAL_DIR=${PREFIX}/global ${PREFIX}/bin/fenro-scan --register
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed fenro-scan --register fails: ${out}${err}")
endif()
# A front-end's compiler flags come from the installed pkg-config file.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig
                          ${PKG_CONFIG} --cflags --libs fenro
                  RESULT_VARIABLE rc OUTPUT_VARIABLE flags ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT flags MATCHES "include/fenro" OR NOT flags MATCHES "-lfenro_platform")
    message(FATAL_ERROR "pkg-config fenro: ${flags}${err}")
  endif()
  # The file's version is the one the tools report.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig
                          ${PKG_CONFIG} --modversion fenro OUTPUT_VARIABLE pcVersion OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${PREFIX}/bin/fenro-usbscan --version OUTPUT_VARIABLE toolVersion
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT toolVersion STREQUAL "fenro-usbscan ${pcVersion}")
    message(FATAL_ERROR "fenro.pc says version ${pcVersion}, the tools \"${toolVersion}\"")
  endif()
endif()
file(GLOB_RECURSE all RELATIVE ${PREFIX} ${PREFIX}/*)
list(LENGTH all count)
message(STATUS "installed ${count} files into ${PREFIX}")
file(REMOVE_RECURSE ${PREFIX})
