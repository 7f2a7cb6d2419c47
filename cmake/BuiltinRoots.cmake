# The built-in trust anchors: the distribution's bundle of public root certificate
# authorities, read at build time and compiled into a library, so that the
# daemon never reads the host's trust store at run time.
set(WENDRAL_ROOT_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of public root certificate authorities compiled into the daemon")

# wendral_builtin_roots(<target>): adds the generated source to <target>.
function(wendral_builtin_roots target)
  if(NOT EXISTS "${WENDRAL_ROOT_BUNDLE}")
    message(FATAL_ERROR "Root certificate bundle ${WENDRAL_ROOT_BUNDLE} missing: run scripts/setup "
                        "(package ca-certificates)")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/builtin_roots_data.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${WENDRAL_ROOT_BUNDLE}" "-DOUTPUT=${out}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_roots.cmake"
    DEPENDS "${WENDRAL_ROOT_BUNDLE}" "${PROJECT_SOURCE_DIR}/cmake/embed_roots.cmake"
    COMMENT "Embedding public root certificates from ${WENDRAL_ROOT_BUNDLE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  # A large data array with nothing to share with the target's other files: in a unity
  # batch it would only lengthen that batch.
  set_source_files_properties("${out}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
