#pragma once

// Signers for the PDF tests: a certificate of the test PKI with a chosen holder name and, where
// asked, the ICP-Brasil identity an e-CPF or e-CNPJ carries in its subject alternative names.

#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <memory>
#include <string>

namespace quorvel::test {

enum class Holder { plain, e_cpf, e_cnpj };

// "Maria da Silva" (plain and e-CPF, CPF 123.456.789-09) or "EMPRESA EXEMPLO LTDA:12345678000195"
// (e-CNPJ, CNPJ 12.345.678/0001-95).
std::shared_ptr<TestSigner> pdf_signer(KeyType key, Holder holder = Holder::plain);

}  // namespace quorvel::test
