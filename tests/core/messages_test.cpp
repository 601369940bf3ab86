#include "core/messages.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// The texts that name a value, exactly as people have been reading them: the value in its place
// and the punctuation around it.
TEST(Messages, TextsWithAValue) {
    struct Case {
        std::string made;
        std::string expected;
    } cases[] = {
        {messages::certificate_id_not_hex("zz"),
         "Identificador de certificado não hexadecimal: zz"},
        {messages::driver_load_failed("/x.so"), "Falha ao carregar o driver: /x.so"},
        {messages::driver_refused("/x.so", messages::not_a_file("/x.so")),
         "O driver PKCS#11 /x.so foi recusado: /x.so não é um arquivo."},
        {messages::link_foreign_owner("/l", 7),
         "o link simbólico /l pertence a outro usuário (uid 7)"},
        {messages::file_foreign_owner("/f", 8), "o arquivo /f pertence a outro usuário (uid 8)"},
        {messages::file_writable_by_others("/f"),
         "o arquivo /f pode ser alterado por outros usuários"},
        {messages::folder_foreign_owner("/d", 9), "a pasta /d pertence a outro usuário (uid 9)"},
        {messages::folder_writable_by_others("/d"),
         "a pasta /d pode ser alterada por outros usuários"},
        {messages::bundled_driver("OpenSC"), "OpenSC (embutido)"},
        {messages::file_not_found("/c.pfx"), "Arquivo não encontrado: /c.pfx"},
        {messages::unsupported_key_type("DSA"), "Tipo de chave não suportado: DSA"},
        {messages::unsupported_signature_algorithm("md5"),
         "Algoritmo de assinatura não suportado: 'md5'."},
        {messages::digest_length_invalid(31), "Digest SHA-256 deve ter 32 bytes, recebido 31."},
        {messages::ecdsa_raw_length_invalid(3), "Assinatura ECDSA bruta com tamanho inválido: 3."},
        {messages::ecdsa_component_too_long(33, 32),
         "Componente da assinatura ECDSA com 33 bytes não cabe em 32 bytes."},
        {messages::policy_hash_not_hex("AD_RB"),
         "Hash da política 'AD_RB' não é um texto hexadecimal válido."},
        {messages::object_identifier_invalid("1"), "Identificador de objeto inválido: 1."},
        {messages::signing_time_outside_utctime(2050),
         "Data de assinatura fora do intervalo do UTCTime (1950 a 2049): 2050."},
        {messages::der_invalid(messages::der_content_truncated),
         "Codificação DER inválida: conteúdo truncado."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.made, c.expected);
        EXPECT_TRUE(is_valid_utf8(c.made)) << c.made;
    }
    EXPECT_TRUE(messages::policy_hash_missing("AD_RT").starts_with(
        "Hash interno da política 'AD_RT' não configurado."));
}

}  // namespace
}  // namespace quorvel
