# The libraries that others wrote. ./dev installs or builds each of them before it configures.
set(USEAL_LIBRARIES "" CACHE PATH "Where cmake/build-libraries.sh left OpenSSL and Mbed TLS")
if(NOT EXISTS "${USEAL_LIBRARIES}/lib/libcrypto.a")
    message(FATAL_ERROR "OpenSSL and Mbed TLS have not been built: run ./dev build")
endif()

add_library(openssl INTERFACE)
target_include_directories(openssl SYSTEM INTERFACE ${USEAL_LIBRARIES}/include)
target_link_libraries(openssl INTERFACE ${USEAL_LIBRARIES}/lib/libcrypto.a ws2_32 crypt32)
# The low-level functions need no provider and no library context, which suits a DLL that must unload cleanly.
target_compile_definitions(openssl INTERFACE OPENSSL_SUPPRESS_DEPRECATED)

add_library(mbedtls INTERFACE)
target_include_directories(mbedtls SYSTEM INTERFACE ${USEAL_LIBRARIES}/include)
target_link_libraries(mbedtls INTERFACE ${USEAL_LIBRARIES}/lib/libmbedx509.a ${USEAL_LIBRARIES}/lib/libmbedcrypto.a)

add_library(pkcs11_types INTERFACE)
target_include_directories(pkcs11_types SYSTEM INTERFACE /usr/include/p11-kit-1)

set(googletest /usr/src/googletest)
add_library(googletest STATIC ${googletest}/googletest/src/gtest-all.cc ${googletest}/googlemock/src/gmock-all.cc)
target_include_directories(googletest SYSTEM PUBLIC ${googletest}/googletest/include ${googletest}/googlemock/include
                                      PRIVATE ${googletest}/googletest ${googletest}/googlemock)
target_compile_options(googletest PRIVATE -O1)
