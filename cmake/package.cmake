# `cpack -G DEB` from a build: the installed layout as the .deb that `quaymarten update install`
# takes. Package "quaymarten" at the running version, every file below /opt/quaymarten (the
# installation the update swaps), and share/quaymarten/MANIFEST of them with MANIFEST.sig, made
# by tools/release/sign with the release's private key just before the package is built;
# outside the installation only links into it (cmake/deb_links.cmake).

set(QM_RELEASE_SIGNING_KEY "" CACHE FILEPATH
    "Ed25519 private key (PEM) that cpack signs the package's MANIFEST with (or cpack -D CPACK_QM_SIGNING_KEY=...)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quaymarten)
# The project's version, the one the programs report and the update compares with the feed's.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quaymarten)
set(CPACK_PACKAGE_CONTACT "Quaymarten maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multi-link transfer accelerator")
set(CPACK_PACKAGE_DESCRIPTION
    "Spreads one web or BitTorrent download over every network link, uploads to S3-compatible storage, and shows its links in a desktop window.")
# Staged with DESTDIR, so that the install step sees /opt/quaymarten as its prefix (the menu
# entry names /opt/quaymarten/bin/quaymarten-gui).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /opt/quaymarten)
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/quaymarten)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The update unpacks its packages with dpkg-deb.
set(CPACK_DEBIAN_PACKAGE_DEPENDS dpkg)

set(CPACK_QM_SIGN ${PROJECT_SOURCE_DIR}/tools/release/sign)
set(CPACK_QM_SIGNING_KEY "${QM_RELEASE_SIGNING_KEY}")
# The MANIFEST of the installation first, then the links outside it (cmake/deb_links.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sign_package.cmake
    ${CMAKE_CURRENT_LIST_DIR}/deb_links.cmake)
include(CPack)
