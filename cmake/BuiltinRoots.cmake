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
endfunction()
