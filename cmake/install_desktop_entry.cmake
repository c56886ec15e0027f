# Install step: share/applications/quaymarten.desktop for the prefix being installed to
# (CMAKE_INSTALL_PREFIX is where the files will run from; DESTDIR, when set, stages them).
set(qm_entry_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
set(qm_entry "${qm_entry_dir}/quaymarten.desktop")
message(STATUS "Installing: ${qm_entry}")
file(MAKE_DIRECTORY "${qm_entry_dir}")
execute_process(COMMAND "${qm_desktop_entry_tool}" "${CMAKE_INSTALL_PREFIX}" "${qm_entry}"
                RESULT_VARIABLE qm_entry_status)
if(NOT qm_entry_status EQUAL 0)
  message(FATAL_ERROR "could not write ${qm_entry}")
endif()
file(CHMOD "${qm_entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${qm_entry}")
