# `cpack -G DEB` (or `cmake --build build --target package`) builds
# trel-hook_<version>_<arch>.deb: the binary in /usr/bin, the systemd unit,
# the example settings as configuration files under /etc/quen-vardo/trel-hook,
# the README; it depends on the libraries it links (dpkg-shlibdeps) and on
# the programs the service runs.
install(TARGETS trel-hook RUNTIME DESTINATION bin)
install(FILES deploy/debian/trel-hook.service DESTINATION /lib/systemd/system)
install(FILES deploy/config.ini.example DESTINATION /etc/quen-vardo/trel-hook RENAME config.ini
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES deploy/config.yaml.example DESTINATION /etc/quen-vardo/trel-hook RENAME config.yaml)
install(FILES README.md DESTINATION share/doc/trel-hook)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trel-hook)
set(CPACK_PACKAGE_VERSION "${TREL_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "trel-hook maintainers <maintainers@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gate for packages entering a koji build system")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "rpm, rpm2cpio, cpio, rpmlint, dpkg-dev, tar, git, patch, clamav, bubblewrap, fonts-arphic-gbsn00lp")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
