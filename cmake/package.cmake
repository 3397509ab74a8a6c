# The Debian package: `cpack -G DEB` in a build folder makes kovra-bot_<version>_amd64.deb with
# what `cmake --install` puts under /usr (the binary, the schema, the unit, the README and
# .env.example), the changelog and copyright Debian asks for, and the maintainer scripts of
# packaging/deb: the system user and /etc/kovra-bot at installation, the service stopped before
# removal, the settings left in place afterwards.

set(KOVRA_DEB_DIR "${CMAKE_SOURCE_DIR}/packaging/deb")
set(KOVRA_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/kovra-bot")

# Debian wants the changelog compressed with no time stamp in the gzip header.
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
  COMMAND gzip -9 -n -c "${KOVRA_DEB_DIR}/changelog" > "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
  DEPENDS "${KOVRA_DEB_DIR}/changelog"
  COMMENT "Compressing the package's changelog")
add_custom_target(kovra_changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
install(FILES "${CMAKE_BINARY_DIR}/packaging/changelog.gz" "${KOVRA_DEB_DIR}/copyright"
        DESTINATION "${KOVRA_DOC_DIR}")

set(CPACK_PACKAGE_NAME kovra-bot)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "kovra-bot maintainers <maintainers@kovra-bot.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Discord leveling bot")
# Lines of at most 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "A Discord bot that gives members XP for their messages, announces level-ups,\n\
grants reward roles and answers slash commands for ranks and leaderboards. It\n\
keeps its data in PostgreSQL and runs as a systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The unit names the binary by the prefix it is configured with at install time: /usr itself,
# not the staging folder CPack installs into.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${KOVRA_DEB_DIR}/postinst;${KOVRA_DEB_DIR}/prerm;${KOVRA_DEB_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
