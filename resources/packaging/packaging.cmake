# Installed layout and the Debian packages. cmake --install puts stripped programs into bin/,
# their debug information into lib/debug<prefix>/bin/ (found by the programs' debug link),
# the udev rule, the man pages, the bash completions and the firmware images as files.
# cmake --build build --target package makes the packages drover (the program, the udev rule
# and the firmware images), drover-dialog (the window program, where Qt 6 was found),
# drover-sim (the simulated bus) and drover-dbg (the debug information of all of them).
include(GNUInstallDirs)

set(DROVER_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed (relative to the install prefix, or absolute)")
set(_pkg ${CMAKE_CURRENT_LIST_DIR})
set(_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_out})

find_program(DROVER_OBJCOPY NAMES objcopy ${CMAKE_OBJCOPY} REQUIRED)
find_program(DROVER_GZIP gzip REQUIRED)

# Stripped copies with a debug link beside the debug information, remade whenever the program
# is relinked; the programs in build/bin stay whole for the debugger and the tests.
set(_programs drover drover-sim)
# The window program exists where Qt 6 was found; it has a package of its own, so that a
# headless station installs neither it nor the toolkit.
if(TARGET drover-dialog)
  list(APPEND _programs drover-dialog)
endif()
set(_stripped)
foreach(_prog ${_programs})
  add_custom_command(
    OUTPUT ${_out}/${_prog} ${_out}/${_prog}.debug
    COMMAND ${DROVER_OBJCOPY} --only-keep-debug $<TARGET_FILE:${_prog}> ${_out}/${_prog}.debug
    COMMAND ${DROVER_OBJCOPY} --strip-debug --strip-unneeded
            --add-gnu-debuglink=${_out}/${_prog}.debug $<TARGET_FILE:${_prog}> ${_out}/${_prog}
    DEPENDS ${_prog}
    COMMENT "Splitting the debug information off ${_prog}"
    VERBATIM)
  list(APPEND _stripped ${_out}/${_prog} ${_out}/${_prog}.debug)
endforeach()

# Man pages carry the program version and are installed compressed, as Debian has them.
set(DROVER_VERSION ${PROJECT_VERSION})
set(_manpages)
foreach(_page drover drover-sim)
  configure_file(${_pkg}/${_page}.1 ${_out}/${_page}.1 @ONLY)
  add_custom_command(
    OUTPUT ${_out}/${_page}.1.gz
    COMMAND ${DROVER_GZIP} -9 -n -c ${_out}/${_page}.1 > ${_out}/${_page}.1.gz
    DEPENDS ${_out}/${_page}.1
    VERBATIM)
  list(APPEND _manpages ${_out}/${_page}.1.gz)
endforeach()
add_custom_target(drover_install_files ALL DEPENDS ${_stripped} ${_manpages})

# The debugger looks for a program's debug link under /usr/lib/debug followed by the program's
# own folder; the prefix is the one of the install (cmake --install --prefix, or /usr for a
# package), so it is read when the install runs.
set(_debugdir "lib/debug\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
install(PROGRAMS ${_out}/drover DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT drover)
install(PROGRAMS ${_out}/drover-sim DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT drover-sim)
set(_debugfiles)
foreach(_prog ${_programs})
  list(APPEND _debugfiles ${_out}/${_prog}.debug)
endforeach()
install(FILES ${_debugfiles} DESTINATION ${_debugdir} COMPONENT drover-dbg)
if(TARGET drover-dialog)
  install(PROGRAMS ${_out}/drover-dialog DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT drover-dialog)
endif()
install(FILES ${_out}/drover.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT drover)
install(FILES ${_out}/drover-sim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT drover-sim)
install(FILES ${_pkg}/drover.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME drover COMPONENT drover)
install(FILES ${_pkg}/drover-sim.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME drover-sim COMPONENT drover-sim)
install(FILES ${CMAKE_SOURCE_DIR}/resources/udev/70-drover.rules DESTINATION ${DROVER_UDEV_RULES_DIR}
        COMPONENT drover)
install(DIRECTORY ${CMAKE_BINARY_DIR}/firmware/ DESTINATION ${CMAKE_INSTALL_DATADIR}/drover/firmware
        COMPONENT drover FILES_MATCHING PATTERN "*.rfw")

# ---- Debian packages ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drover)
set(CPACK_PACKAGE_VENDOR "Drover")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Drover maintainers <drover@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware download tool for VQ73xx USB audio codec chips")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL drover drover-sim drover-dbg)
if(TARGET drover-dialog)
  list(APPEND CPACK_COMPONENTS_ALL drover-dialog)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link are found by dpkg-shlibdeps from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_DROVER_PACKAGE_NAME drover)
set(CPACK_DEBIAN_DROVER_DESCRIPTION
    "firmware download tool for VQ73xx USB audio codec chips\n Writes, verifies, erases and dumps the firmware of USB audio devices built\n on the VQ73xx codec chips, for production scripts: fixed console texts,\n Result.txt and an exit code. Includes the udev rule that gives users\n access to the devices, and the built-in firmware images as files.")
set(CPACK_DEBIAN_DROVER_PACKAGE_CONTROL_EXTRA "${_pkg}/postinst;${_pkg}/postrm")
set(CPACK_DEBIAN_DROVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DROVER-SIM_PACKAGE_NAME drover-sim)
set(CPACK_DEBIAN_DROVER-SIM_DESCRIPTION
    "simulated USB bus for the drover firmware download tool\n Makes and edits a directory of simulated VQ73xx codec devices that drover\n uses instead of real ones when DROVER_SIM names it.")

set(CPACK_DEBIAN_DROVER-DIALOG_PACKAGE_NAME drover-dialog)
set(CPACK_DEBIAN_DROVER-DIALOG_PACKAGE_DEPENDS "drover (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DROVER-DIALOG_DESCRIPTION
    "operator's window of the drover firmware download tool\n The dialog mode of drover (drover without arguments): device list, version,\n Start, progress and PASS/FAIL, in Qt 6 Widgets.")

set(CPACK_DEBIAN_DROVER-DBG_PACKAGE_NAME drover-dbg)
set(CPACK_DEBIAN_DROVER-DBG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DROVER-DBG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DROVER-DBG_PACKAGE_DEPENDS "drover (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DROVER-DBG_DESCRIPTION
    "debug information for the drover programs\n The debug information split off the installed programs, for a debugger.")

include(CPack)
