#include "core/messages.hpp"

#include <fmt/format.h>

namespace quorvel::messages {

std::string certificate_id_not_hex(std::string_view text) {
    return fmt::format("Identificador de certificado não hexadecimal: {}", text);
}

std::string driver_load_failed(std::string_view path) {
    return fmt::format("Falha ao carregar o driver: {}", path);
}

std::string driver_refused(std::string_view module, std::string_view reason) {
    return fmt::format("O driver PKCS#11 {} foi recusado: {}.", module, reason);
}

std::string link_foreign_owner(std::string_view link, std::uint32_t uid) {
    return fmt::format("o link simbólico {} pertence a outro usuário (uid {})", link, uid);
}

std::string not_a_file(std::string_view path) {
    return fmt::format("{} não é um arquivo", path);
}

std::string file_foreign_owner(std::string_view file, std::uint32_t uid) {
    return fmt::format("o arquivo {} pertence a outro usuário (uid {})", file, uid);
}

std::string file_writable_by_others(std::string_view file) {
    return fmt::format("o arquivo {} pode ser alterado por outros usuários", file);
}

std::string folder_foreign_owner(std::string_view folder, std::uint32_t uid) {
    return fmt::format("a pasta {} pertence a outro usuário (uid {})", folder, uid);
}

std::string folder_writable_by_others(std::string_view folder) {
    return fmt::format("a pasta {} pode ser alterada por outros usuários", folder);
}

std::string bundled_driver(std::string_view label) {
    return fmt::format("{} (embutido)", label);
}

std::string file_not_found(std::string_view path) {
    return fmt::format("Arquivo não encontrado: {}", path);
}

std::string unsupported_key_type(std::string_view name) {
    return fmt::format("Tipo de chave não suportado: {}", name);
}

std::string unsupported_signature_algorithm(std::string_view selector) {
    return fmt::format("Algoritmo de assinatura não suportado: '{}'.", selector);
}

std::string digest_length_invalid(std::size_t size) {
    return fmt::format("Digest SHA-256 deve ter 32 bytes, recebido {}.", size);
}

std::string ecdsa_raw_length_invalid(std::size_t size) {
    return fmt::format("Assinatura ECDSA bruta com tamanho inválido: {}.", size);
}

std::string ecdsa_component_too_long(std::size_t size, std::size_t limit) {
    return fmt::format("Componente da assinatura ECDSA com {} bytes não cabe em {} bytes.", size,
                       limit);
}

std::string policy_hash_not_hex(std::string_view policy) {
    return fmt::format("Hash da política '{}' não é um texto hexadecimal válido.", policy);
}

std::string policy_hash_missing(std::string_view policy) {
    return fmt::format(
        "Hash interno da política '{}' não configurado. Obtenha o hash do arquivo .der "
        "oficial no repositório ITI e atualize POLICY_HASHES em cades_builder (ou execute "
        "execute_once/extract_policy_hash sobre o DER).",
        policy);
}

std::string object_identifier_invalid(std::string_view dotted) {
    return fmt::format("Identificador de objeto inválido: {}.", dotted);
}

std::string signing_time_outside_utctime(int year) {
    return fmt::format("Data de assinatura fora do intervalo do UTCTime (1950 a 2049): {}.", year);
}

std::string der_invalid(std::string_view reason) {
    return fmt::format("Codificação DER inválida: {}.", reason);
}

std::string certificate_expired_on(unsigned day, unsigned month, int year) {
    return fmt::format("Certificado vencido em {:02}/{:02}/{:04}.", day, month, year);
}

}  // namespace quorvel::messages
