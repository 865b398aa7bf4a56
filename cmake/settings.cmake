# The build's settings. Override any of them when configuring: ./dev build -DUSEAL_DEFAULT_USER_PIN=654321
#
# The keys and PINs below are for development. A real token needs the values that it was provisioned with.

# A text. It reaches the code exactly as written, backslashes included.
function(text_setting name value explanation)
    set(USEAL_${name} "${value}" CACHE STRING "${explanation}")
endfunction()

# So many bytes, written in hexadecimal.
function(bytes_setting name size value explanation)
    set(USEAL_${name} "${value}" CACHE STRING "${explanation}")
    string(REPEAT "[0-9A-Fa-f][0-9A-Fa-f]" ${size} pattern)
    if(NOT USEAL_${name} MATCHES "^${pattern}$")
        message(FATAL_ERROR "USEAL_${name} must be ${size} bytes in hexadecimal")
    endif()
    string(REGEX REPLACE "(..)" "0x\\1, " initializer "${USEAL_${name}}")
    set(${name}_BYTES "${initializer}" PARENT_SCOPE)
endfunction()

text_setting(TRACE_FOLDER [[C:\Users\Halvorn_px]] "Folder of the daily trace files")
text_setting(TRACE_STEM "tramble_wmt_HalVorn_" "Start of a daily trace file's name, before the date")
text_setting(WIDE_TRACE_FILE [[D:\tramble_wmt.log]] "File that takes the wide-character trace messages")

bytes_setting(SECURE_MESSAGING_KEY 8 "4C1A9E37D2850B6E" "DES key that authenticates the card-level commands")
bytes_setting(FILE_MANAGEMENT_KEY 16 "7A3DC15892E64F0BA8341F6DB9C2750E" "3DES key that authenticates file commands")
bytes_setting(KEY_UPDATE_KEY 16 "E5296B0D83F74AC1163E98D05B7CA42F" "3DES key that enciphers a key on its way to the card")
bytes_setting(PIN_CACHE_KEY 8 "${USEAL_SECURE_MESSAGING_KEY}" "DES key of the cached login PIN")
bytes_setting(DEVICE_ID 4 "48565058" "Device-identification value of the tokens that this build serves")

text_setting(DEVICE_AUTH_KEY "1234567812345678" "Device-authentication key of a newly personalised token, 16 characters")
text_setting(INITIAL_USER_PIN "123456" "User PIN that C_InitToken leaves")
text_setting(DEFAULT_SO_PIN "12345678" "SO PIN that InitKey sets when it is given none")
text_setting(DEFAULT_USER_PIN "123456" "User PIN that InitKey sets when it is given none")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(settings INTERFACE)
target_include_directories(settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
