# Runs inside cpack after the MANIFEST is signed: what the package puts outside its installation,
# as files of the package, so that dpkg owns them and removing the package removes them. Links
# in /usr/bin put the three programs on PATH; the menu entry's link in /usr/share/applications
# is where desktops look (desktop-file-utils, where installed, refreshes its cache from dpkg's
# trigger on that folder). None of them is in the MANIFEST: an update swaps only the
# installation, and the links lead into it whatever version it holds.
set(qm_stage "${CPACK_TEMPORARY_DIRECTORY}")
set(qm_prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${qm_stage}/usr/bin" "${qm_stage}/usr/share/applications")
foreach(program quaymarten quaymarten-gui quaymarten-native-host)
  file(CREATE_LINK "${qm_prefix}/bin/${program}" "${qm_stage}/usr/bin/${program}" SYMBOLIC)
endforeach()
file(CREATE_LINK "${qm_prefix}/share/applications/quaymarten.desktop"
     "${qm_stage}/usr/share/applications/quaymarten.desktop" SYMBOLIC)
