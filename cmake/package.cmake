# Installing and packaging: `cmake --install` puts the program, its man page and the systemd unit
# under the prefix; CPack turns the same install into harborvault_<version>_<arch>.deb
# (scripts/package.sh). Debian wants the man page and the changelog compressed with gzip -9n (no
# name, no time stamp), so they are compressed here rather than at install.
include(GNUInstallDirs)

set(HARBORVAULT_PACKAGE_MAINTAINER "harborvault developers <maintainers@harborvault.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

find_program(HARBORVAULT_GZIP gzip REQUIRED)
set(hv_man_in ${CMAKE_CURRENT_SOURCE_DIR}/docs/harborvault.1)
set(hv_man_gz ${CMAKE_CURRENT_BINARY_DIR}/harborvault.1.gz)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
set(hv_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${hv_man_gz}
                   COMMAND ${HARBORVAULT_GZIP} -9n -c ${hv_man_in} > ${hv_man_gz}
                   DEPENDS ${hv_man_in} VERBATIM)
add_custom_command(OUTPUT ${hv_changelog_gz}
                   COMMAND ${HARBORVAULT_GZIP} -9n -c ${CMAKE_CURRENT_BINARY_DIR}/changelog > ${hv_changelog_gz}
                   DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog VERBATIM)
add_custom_target(harborvault_docs ALL DEPENDS ${hv_man_gz} ${hv_changelog_gz})

install(TARGETS harborvault RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${hv_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Not under CMAKE_INSTALL_LIBDIR: systemd looks in lib/systemd/system whatever the architecture.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/harborvault.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright ${hv_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME harborvault)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${HARBORVAULT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Model Context Protocol tool server confined to a sandbox")
set(CPACK_PACKAGE_DESCRIPTION
    "harborvault serves an AI assistant's host the tools it calls most: files and
directories, content search and exact edits, commands (synchronous and as
background tasks, with a blacklist and permission levels), downloads, system
information and the clock, all confined to one sandbox directory. It speaks
MCP over standard input and output, an HTTP endpoint and an SSE transport.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HARBORVAULT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not seen by dpkg-shlibdeps: libcurl is loaded at the first download, and the clock tool reads the
# zone database.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, tzdata")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
