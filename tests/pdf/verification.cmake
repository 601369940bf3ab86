# The independent verification of signed PDFs: pdfsig, mutool, a PDFBox and BouncyCastle checker
# and qpdf, on samples made at test time by different producers (integration tier: external
# programs and real files).
if(TARGET quorvel_pdf_verifiers)
  add_executable(pdf_verifier_tests ${CMAKE_CURRENT_LIST_DIR}/pdf_verifiers_test.cpp)
  target_link_libraries(pdf_verifier_tests PRIVATE quorvel_pdf_verifiers quorvel_openssl_providers
                                                   GTest::gmock GTest::gtest_main)
  quorvel_target_defaults(pdf_verifier_tests)
  quorvel_discover_tests(pdf_verifier_tests integration)
endif()

if(TARGET quorvel_pdf_verifiers AND TARGET quorvel_pdf)
  add_executable(pdf_verification_tests ${CMAKE_CURRENT_LIST_DIR}/pdf_verification_test.cpp)
  target_link_libraries(pdf_verification_tests PRIVATE quorvel_signing quorvel_pdf quorvel_pkcs11
                                                       quorvel_pdf_verifiers quorvel_softhsm_support
                                                       quorvel_openssl_providers GTest::gmock
                                                       GTest::gtest_main)
  quorvel_target_defaults(pdf_verification_tests)
  quorvel_discover_tests(pdf_verification_tests integration)
endif()
