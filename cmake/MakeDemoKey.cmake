# Makes the demo key pair of a build folder with zelvor-sign: DIR/demo-key.pem (private, mode 0600)
# and DIR/demo-key.h, the public key as the demo program's build setting. An existing pair is kept.
# Arguments: -DSIGN=path/to/zelvor-sign (without it, openssl makes the pair) -DDIR=folder
file(MAKE_DIRECTORY "${DIR}")
if(NOT EXISTS "${DIR}/demo-key.pem" OR NOT EXISTS "${DIR}/demo-key.pub")
  file(REMOVE "${DIR}/demo-key.pem" "${DIR}/demo-key.pub")
  if(SIGN)
    execute_process(COMMAND "${SIGN}" keygen "${DIR}/demo-key.pem"
                    OUTPUT_VARIABLE public_key OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  else()
    # A cross build cannot run its own zelvor-sign at build time: the build machine's openssl makes
    # the same PKCS #8 key, whose public half is the last 32 bytes of its DER public key.
    execute_process(COMMAND sh -c "umask 077 && openssl genpkey -algorithm ed25519 -out \"$0\" &&
                                   openssl pkey -in \"$0\" -pubout -outform DER | tail -c 32 | openssl base64 -A"
                            "${DIR}/demo-key.pem"
                    OUTPUT_VARIABLE public_key OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  endif()
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the demo key pair could not be made: ${result}")
  endif()
  file(WRITE "${DIR}/demo-key.pub" "${public_key}\n")
endif()
file(STRINGS "${DIR}/demo-key.pub" public_key LIMIT_COUNT 1)
file(WRITE "${DIR}/demo-key.h"
  "// Made for this build folder's demo; its private key is demo-key.pem beside it.\n"
  "#define ZELVOR_UPDATE_PUBLIC_KEY \"${public_key}\"\n")
