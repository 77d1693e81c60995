# Installation of the desktop application and its .deb package.

install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES data/example.korvane.BatchEncryptionTool.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES data/example.korvane.BatchEncryptionTool.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES data/example.korvane.BatchEncryptionTool.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES data/example.korvane.BatchEncryptionTool.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "korvane")
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Batch encryption of media and web files for a DRM licence service")
# One string (several arguments would make a ";"-joined list, and the ";"
# would open the description's lines); its lines stay within 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Signs in to the licence service, then encrypts every file of an input\n"
    "folder with one licence profile, or watches a folder and encrypts each new\n"
    "file once, with the vendor's packager mp4encrypt (not included).\n"
    "Holds the desktop application korvane and the command-line tool\n"
    "korvane-batch.")
set(CPACK_PACKAGE_CONTACT "Korvane <support@korvane.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Qt platform plugins are loaded at run time, so no library link names
# them; the keyring holds the saved authentication string.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_STRIP_FILES ON)
include(CPack)
