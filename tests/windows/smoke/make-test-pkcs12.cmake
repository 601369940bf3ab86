# Makes the smoke tests' PKCS#12 files with the Linux openssl command:
#   legacy.p12  `openssl pkcs12 -export -legacy` (RC2-40 for the certificate, 3DES for the key)
#   modern.p12  OpenSSL 3's defaults (AES-256-CBC with PBKDF2)
# from one new RSA key and self-signed certificate.
#   cmake -DOPENSSL=<openssl> -DOUT_DIR=<folder> -DPASSWORD=<password> -DCN=<common name> -P make-test-pkcs12.cmake
foreach(var OPENSSL OUT_DIR PASSWORD CN)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(work "${OUT_DIR}/pkcs12-work")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

run("${OPENSSL}" req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 3650
    -subj "/C=BR/O=ICP-Brasil/OU=Teste/CN=${CN}")
run("${OPENSSL}" pkcs12 -export -legacy -in cert.pem -inkey key.pem -passout "pass:${PASSWORD}"
    -out legacy.p12)
run("${OPENSSL}" pkcs12 -export -in cert.pem -inkey key.pem -passout "pass:${PASSWORD}"
    -out modern.p12)
file(COPY_FILE "${work}/legacy.p12" "${OUT_DIR}/legacy.p12")
file(COPY_FILE "${work}/modern.p12" "${OUT_DIR}/modern.p12")
file(REMOVE_RECURSE "${work}")
