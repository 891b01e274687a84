# vorrel_check_mac_openssl(<libcrypto.a> <architecture>...): stops the configure unless the
# OpenSSL library holds code for every architecture being built and has its legacy provider
# inside (only a no-module build defines ossl_legacy_provider_init in libcrypto; any other loads
# the provider from a module file in its own installation folder at run time, which the Macs the
# agent is deployed to do not have). Uses lipo and nm as found on the PATH.
function(vorrel_check_mac_openssl library)
  set(hint "make one with scripts/openssl-macos (--arch universal for arm64;x86_64) and give its folder as -DOPENSSL_ROOT_DIR")
  execute_process(COMMAND lipo -archs ${library} OUTPUT_VARIABLE held OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  string(REPLACE " " ";" held "${held}")
  foreach(architecture ${ARGN})
    if(NOT status EQUAL 0 OR NOT architecture IN_LIST held)
      message(FATAL_ERROR "${library} has no ${architecture} code (it has: ${held}); ${hint}")
    endif()
  endforeach()
  execute_process(COMMAND nm -g ${library} OUTPUT_VARIABLE symbols ERROR_QUIET)
  if(NOT symbols MATCHES " T _ossl_legacy_provider_init")
    message(FATAL_ERROR "${library} loads its legacy provider from a module file at run time; ${hint}")
  endif()
endfunction()
