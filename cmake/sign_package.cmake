# Runs inside cpack once the installation is staged and before the package is built: the
# MANIFEST of every staged file and its signature.
if(NOT CPACK_QM_SIGNING_KEY)
  message(FATAL_ERROR "no release key: configure with -DQM_RELEASE_SIGNING_KEY=FILE "
                      "or run cpack -D CPACK_QM_SIGNING_KEY=FILE (an unsigned package cannot be installed as an update)")
endif()
set(qm_root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${qm_root}")
  message(FATAL_ERROR "no staged installation at ${qm_root}")
endif()
execute_process(COMMAND "${CPACK_QM_SIGN}" "${CPACK_QM_SIGNING_KEY}" manifest "${qm_root}"
                RESULT_VARIABLE qm_sign_status)
if(NOT qm_sign_status EQUAL 0)
  message(FATAL_ERROR "tools/release/sign could not sign ${qm_root}")
endif()
