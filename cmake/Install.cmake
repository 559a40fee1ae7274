# Installing the recorder as a desktop application (cmake --install) and the Debian package made
# from the same rules (cpack -G DEB in the build folder).
include(GNUInstallDirs)

set(TELQ_DIST ${PROJECT_SOURCE_DIR}/dist)
set(TELQ_DIST_OUT ${CMAKE_CURRENT_BINARY_DIR}/dist)

# Who makes the package and where the project lives: a distributor sets their own. The defaults
# are well-formed placeholders (example.org is reserved for that).
set(telq_maintainer "TEL-Q Recorder developers <telq-recorder@example.org>")
set(TELQ_PACKAGE_MAINTAINER ${telq_maintainer}
    CACHE STRING "Maintainer field of the Debian package and its changelog")
if(TELQ_PACKAGE_MAINTAINER STREQUAL "TEL-Q Recorder developers <telq-recorder@localhost>")
    # The old default, which no mail host accepts.
    set_property(CACHE TELQ_PACKAGE_MAINTAINER PROPERTY VALUE ${telq_maintainer})
endif()
set(TELQ_PACKAGE_HOMEPAGE "https://example.org/telq-recorder"
    CACHE STRING "Homepage of the package and of the AppStream metadata")
set(TELQ_SCREENSHOT_URL "${TELQ_PACKAGE_HOMEPAGE}/docs"
    CACHE STRING "Where the screenshots of docs/ are published (AppStream metadata)")
set(TELQ_APPSTREAM_ID "org.example.telq_recorder"
    CACHE STRING "AppStream component id (reverse DNS of the project's domain)")

foreach(program telq-recorder telq-host telq-archive)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
# The virtual line adapter, for trying the recorder without the hardware.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/virtual-line DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME telq-virtual-line)

install(FILES ${TELQ_DIST}/telq-recorder.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TELQ_DIST}/telq-recorder.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Software centres list the application from its AppStream metadata.
configure_file(${TELQ_DIST}/metainfo.xml.in ${TELQ_DIST_OUT}/${TELQ_APPSTREAM_ID}.metainfo.xml
               @ONLY)
install(FILES ${TELQ_DIST_OUT}/${TELQ_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Manual pages and the changelog, compressed as Debian has them.
configure_file(${TELQ_DIST}/changelog.in ${TELQ_DIST_OUT}/changelog @ONLY)
set(telq_man_pages)
foreach(page telq-recorder.1 telq-host.1 telq-archive.1 telq-virtual-line.1)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
        COMMAND gzip -9n -c ${TELQ_DIST}/${page} > ${out}
        DEPENDS ${TELQ_DIST}/${page} VERBATIM)
    list(APPEND telq_man_pages ${out})
endforeach()
add_custom_command(OUTPUT ${TELQ_DIST_OUT}/changelog.gz
    COMMAND gzip -9n -c ${TELQ_DIST_OUT}/changelog > ${TELQ_DIST_OUT}/changelog.gz
    DEPENDS ${TELQ_DIST_OUT}/changelog VERBATIM)
add_custom_target(telq_man_pages ALL DEPENDS ${telq_man_pages} ${TELQ_DIST_OUT}/changelog.gz)
install(FILES ${telq_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TELQ_DIST}/copyright ${TELQ_DIST_OUT}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The session autostart entry belongs in /etc/xdg/autostart for a /usr install and in
# <prefix>/etc/xdg/autostart otherwise; decided when installing, as the package's prefix is only
# known then.
install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(telq_autostart /etc/xdg/autostart)
    else()
        set(telq_autostart \"\${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart\")
    endif()
    file(INSTALL DESTINATION \"\${telq_autostart}\" TYPE FILE
         RENAME telq-recorder.desktop FILES \"${TELQ_DIST}/telq-recorder-autostart.desktop\")
")

# The web archive's service: its systemd unit and its sample settings, under / for a /usr
# install (the package) and under the prefix otherwise. The unit is not enabled: an office turns
# it on when it has set the folder.
install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(telq_root \"\")
    else()
        set(telq_root \"\${CMAKE_INSTALL_PREFIX}\")
    endif()
    file(INSTALL DESTINATION \"\${telq_root}/lib/systemd/system\" TYPE FILE
         FILES \"${TELQ_DIST}/telq-archive.service\")
    file(INSTALL DESTINATION \"\${telq_root}/etc\" TYPE FILE
         FILES \"${TELQ_DIST}/telq-archive.conf\")
")

# The Debian package: /usr, dependencies from the binaries' libraries (dpkg-shlibdeps) plus the
# parts Qt and the virtual line load at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telq-recorder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "TEL-Q Recorder developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "call recorder for the TEL-Q telephone line adapter")
# The extended description; CPack puts the summary above it. Debian keeps lines under 80 columns.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Records the calls of one telephone line through the TEL-Q adapter into 8 kHz\n"
    "stereo WAV files, started and stopped by voice and silence on the line, by its\n"
    "record button or by a host program (telq-host). It starts with the desktop\n"
    "session and waits in the tray. Japanese user interface.\n"
    "telq-archive serves an office's recorded calls to browsers over HTTPS, with\n"
    "users, rights and an access log (a systemd service, not enabled at install).\n"
    "telq-virtual-line provides a virtual adapter on PulseAudio for trying it\n"
    "without the hardware.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TELQ_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TELQ_PACKAGE_HOMEPAGE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser: the web archive's system user, made by the package's postinst. qt6-translations-l10n:
# Qt's own buttons and dialogs in Japanese, as the windows around them are.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "pulseaudio | pipewire-pulse, fonts-ipafont-gothic | fonts-noto-cjk, pulseaudio-utils")
# The programs are stripped and their debug information stays out of the package (CPack's
# -dbgsym package lists its files by build paths in md5sums and has no copyright file).
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The autostart entry and the web archive's settings live under /etc: configuration files of the
# package. The maintainer scripts make the web archive's user and state folder, and stop its
# service on removal.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles
     "/etc/telq-archive.conf\n/etc/xdg/autostart/telq-recorder.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles
    ${TELQ_DIST}/debian/postinst ${TELQ_DIST}/debian/prerm ${TELQ_DIST}/debian/postrm)
include(CPack)
