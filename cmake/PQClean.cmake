# PQClean's C sources (fetched and checked by scripts/setup), each scheme as a
# static library compiled with its own flags, outside our -Werror.
set(PQCLEAN_FLAGS -O3 -w -fno-strict-aliasing)

add_library(pqclean_common STATIC ${PQCLEAN_DIR}/common/fips202.c ${PQCLEAN_DIR}/common/sha2.c
                                  ${PQCLEAN_DIR}/common/sp800-185.c ${PQCLEAN_DIR}/common/aes.c)
target_include_directories(pqclean_common SYSTEM PUBLIC ${PQCLEAN_DIR}/common)
target_compile_options(pqclean_common PRIVATE ${PQCLEAN_FLAGS})
# randombytes() comes from the oqs layer (OQS_randombytes); PQClean's own file is not built.

function(pqclean_scheme target kind dir)
  file(GLOB sources "${PQCLEAN_DIR}/${kind}/${dir}/clean/*.c")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PRIVATE ${PQCLEAN_DIR}/${kind}/${dir}/clean)
  target_compile_options(${target} PRIVATE ${PQCLEAN_FLAGS})
  target_link_libraries(${target} PUBLIC pqclean_common)
endfunction()

pqclean_scheme(pqclean_mceliece460896 crypto_kem mceliece460896)
# Test reference only: its randomness comes from the test's source
# (oqs/testing/mceliece460896_reference.cpp).
target_compile_definitions(pqclean_mceliece460896 PRIVATE
  PQCLEAN_randombytes=oqs_mceliece_reference_randombytes)
pqclean_scheme(pqclean_mlkem768 crypto_kem ml-kem-768)
pqclean_scheme(pqclean_mldsa44 crypto_sign ml-dsa-44)
pqclean_scheme(pqclean_mldsa65 crypto_sign ml-dsa-65)
pqclean_scheme(pqclean_mldsa87 crypto_sign ml-dsa-87)
pqclean_scheme(pqclean_falcon512 crypto_sign falcon-512)
pqclean_scheme(pqclean_falcon1024 crypto_sign falcon-1024)
# ML-DSA is no part of the system: the Dilithium benchmark measures ours beside it.
set_target_properties(pqclean_mldsa44 pqclean_mldsa65 pqclean_mldsa87
                      PROPERTIES EXCLUDE_FROM_ALL ON)

# Our code includes scheme headers by their path below PQClean's root,
# e.g. "crypto_kem/mceliece460896/clean/api.h".
add_library(pqclean_headers INTERFACE)
target_include_directories(pqclean_headers SYSTEM INTERFACE ${PQCLEAN_DIR} ${PQCLEAN_DIR}/common)
