#pragma once

// The texts shown to people by the signing layers (tokens, driver modules, certificate files and
// the signature encoders), in one place so that their wording is read and changed together.
// Fixed texts are constants usable in constant initialisation (no start-up order between files);
// texts that name a value are functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::messages {

// ---- The default text of each error code ----

inline constexpr std::string_view internal_error = "Erro interno do assinador.";
inline constexpr std::string_view certificate_not_configured =
    "Nenhum certificado configurado. Abra o quorvel e configure o certificado (A1 ou A3).";
inline constexpr std::string_view invalid_document = "Documento inválido ou vazio.";
inline constexpr std::string_view signature_declined =
    "Assinatura recusada ou não confirmada pelo utilizador.";
inline constexpr std::string_view signature_pending =
    "Há assinaturas demais aguardando confirmação.";
inline constexpr std::string_view driver_not_found =
    "Driver do token (PKCS#11) não encontrado ou inválido. Instale o gerenciador do fabricante e "
    "selecione a biblioteca correta.";
inline constexpr std::string_view token_not_found =
    "Nenhum token A3 detectado. Conecte o dispositivo USB e tente novamente.";
inline constexpr std::string_view token_pin_incorrect = "PIN do token incorreto.";
inline constexpr std::string_view token_locked =
    "Token bloqueado por excesso de tentativas de PIN. Desbloqueie com o PUK no gerenciador do "
    "fabricante.";
inline constexpr std::string_view certificate_invalid = "Certificado inválido ou corrompido.";
inline constexpr std::string_view sign_failed = "Falha ao realizar a assinatura digital.";
inline constexpr std::string_view invalid_request = "Requisição inválida.";
inline constexpr std::string_view certificate_not_found =
    "O certificado pedido não está disponível neste computador.";
// A request confirmed against a certificate that has since changed or gone.
inline constexpr std::string_view certificate_changed = "O certificado mudou; repita a assinatura.";
inline constexpr std::string_view document_locked = "Este PDF não admite novas assinaturas.";

// ---- Signature formats and PDF documents ----

inline constexpr std::string_view unknown_format = "Formato de assinatura desconhecido.";
inline constexpr std::string_view pdf_invalid = "O documento não é um PDF válido.";
inline constexpr std::string_view pdf_damaged =
    "O PDF está danificado; salve-o novamente e tente outra vez.";
inline constexpr std::string_view pdf_encrypted =
    "PDFs protegidos por senha ou com restrições não podem ser assinados.";
inline constexpr std::string_view pdf_text_too_long =
    "Motivo, local e nome do campo da assinatura têm no máximo 200 caracteres.";
inline constexpr std::string_view pdf_appearance_with_field =
    "A aparência da assinatura só vale para um campo novo; não a envie junto com field_name.";
inline constexpr std::string_view pdf_text_not_string =
    "Motivo, local e nome do campo da assinatura devem ser textos.";
inline constexpr std::string_view pdf_members_need_pades =
    "Motivo, local, campo, certificação e aparência só valem para o formato \"pades\".";
inline constexpr std::string_view pdf_field_not_found =
    "O campo de assinatura pedido não existe neste PDF.";
inline constexpr std::string_view pdf_field_already_signed =
    "O campo de assinatura pedido já está assinado.";
inline constexpr std::string_view pdf_appearance_invalid =
    "A aparência da assinatura deve ter page, x, y, width e height numéricos, com largura e altura "
    "positivas.";
inline constexpr std::string_view pdf_page_not_found =
    "A página pedida para a assinatura visível não existe neste PDF.";
inline constexpr std::string_view pdf_rectangle_outside_page =
    "O retângulo da assinatura visível sai da página.";
inline constexpr std::string_view pdf_certify_not_boolean = "\"certify\" deve ser true ou false.";
// "Certificado vencido em dd/mm/aaaa."
std::string certificate_expired_on(unsigned day, unsigned month, int year);

// ---- Token: its PIN ----

inline constexpr std::string_view pin_final_try_warning =
    "Atenção: resta apenas uma tentativa antes de bloquear o token.";
inline constexpr std::string_view pin_count_low_warning =
    "Atenção: o token já recusou um PIN; restam poucas tentativas antes de bloquear o token.";
inline constexpr std::string_view pin_locked_warning =
    "O PIN do token está bloqueado; nenhuma tentativa de PIN foi feita. Desbloqueie-o com o PUK "
    "no gerenciador do fabricante.";
// Shown while a reader with its own keypad waits for the PIN.
inline constexpr std::string_view pin_pad_prompt = "Digite o PIN no teclado do leitor.";
inline constexpr std::string_view pin_length_refused =
    "O PIN informado não tem o número de dígitos que o token aceita.";
inline constexpr std::string_view pin_not_initialised =
    "O PIN do token ainda não foi definido. Defina-o no gerenciador do fabricante.";
inline constexpr std::string_view pin_expired =
    "O PIN do token expirou. Troque-o no gerenciador do fabricante e tente novamente.";
// Why the PIN is asked during a signature.
inline constexpr std::string_view pin_after_reconnect_reason =
    "O token foi reconectado. Digite o PIN do token para continuar a assinatura.";
inline constexpr std::string_view pin_every_signature_reason =
    "Este certificado pede o PIN do token a cada assinatura.";
inline constexpr std::string_view token_login_declined =
    "Login no token cancelado; nenhuma tentativa de PIN foi feita.";
inline constexpr std::string_view sign_pin_declined =
    "Assinatura cancelada: o PIN do token não foi informado.";

// ---- Token: its session, certificates and signatures ----

inline constexpr std::string_view token_session_invalid =
    "Sessão do token expirada ou em uso. Feche outras aplicações que usem o certificado e tente "
    "carregar novamente.";
inline constexpr std::string_view token_not_ready = "Token não está pronto para assinar.";
// A signature the token could not make, whatever the driver's reason.
inline constexpr std::string_view token_sign_failed = "Falha ao assinar no token A3.";
// A signature on a token that was pulled out.
inline constexpr std::string_view token_removed =
    "O token foi removido. Reconecte-o e tente novamente.";
inline constexpr std::string_view token_lacks_loaded_certificate =
    "O token conectado não contém o certificado carregado.";
inline constexpr std::string_view token_certificate_invalid = "Certificado do token é inválido.";
inline constexpr std::string_view token_no_certificate = "Nenhum certificado encontrado no token.";
inline constexpr std::string_view token_certificate_not_found =
    "Certificado selecionado não encontrado no token.";
inline constexpr std::string_view token_no_certificate_with_key =
    "Nenhum certificado com chave privada encontrado no token.";
std::string certificate_id_not_hex(std::string_view text);

// ---- Driver modules ----

std::string driver_load_failed(std::string_view path);
// A driver module refused before loading, and why (one of the reasons below).
std::string driver_refused(std::string_view module, std::string_view reason);
std::string link_foreign_owner(std::string_view link, std::uint32_t uid);
inline constexpr std::string_view too_many_links = "há links simbólicos demais no caminho";
std::string not_a_file(std::string_view path);
std::string file_foreign_owner(std::string_view file, std::uint32_t uid);
std::string file_writable_by_others(std::string_view file);
std::string folder_foreign_owner(std::string_view folder, std::uint32_t uid);
std::string folder_writable_by_others(std::string_view folder);
// The name offered for a driver shipped in the program's own driver folder.
std::string bundled_driver(std::string_view label);

// ---- Certificate files (PKCS#12) ----

inline constexpr std::string_view pkcs12_decode_refused =
    "Não foi possível carregar o certificado. Verifique se a senha está correta e se o arquivo é "
    "um PFX/P12 válido.";
inline constexpr std::string_view pkcs12_read_failed =
    "Não foi possível carregar o certificado. Verifique o arquivo e tente novamente.";
inline constexpr std::string_view pkcs12_sign_failed = "Falha ao realizar a assinatura digital.";
inline constexpr std::string_view pkcs12_file_changed =
    "O arquivo do certificado foi alterado desde que foi carregado. Carregue o certificado "
    "novamente.";
inline constexpr std::string_view pkcs12_no_certificate =
    "Nenhum certificado encontrado no arquivo PFX.";
inline constexpr std::string_view pkcs12_no_private_key =
    "Nenhuma chave privada encontrada no arquivo PFX.";
std::string file_not_found(std::string_view path);

// ---- Keys and signatures ----

// The key type of a certificate whose key is neither RSA nor EC.
inline constexpr std::string_view unknown_key_type = "desconhecido";
std::string unsupported_key_type(std::string_view name);
std::string unsupported_signature_algorithm(std::string_view selector);
std::string digest_length_invalid(std::size_t size);
inline constexpr std::string_view ecdsa_integer_invalid =
    "Assinatura ECDSA DER com inteiro vazio ou negativo.";
std::string ecdsa_raw_length_invalid(std::size_t size);
std::string ecdsa_component_too_long(std::size_t size, std::size_t limit);

// ---- CAdES and DER ----

std::string policy_hash_not_hex(std::string_view policy);
std::string policy_hash_missing(std::string_view policy);
inline constexpr std::string_view document_digest_length_invalid =
    "Resumo SHA-256 do documento com tamanho inválido.";
inline constexpr std::string_view signed_attributes_not_set =
    "Atributos assinados sem a etiqueta SET.";
std::string object_identifier_invalid(std::string_view dotted);
std::string signing_time_outside_utctime(int year);
// Invalid DER, and what about it (one of the reasons below).
std::string der_invalid(std::string_view reason);
inline constexpr std::string_view der_unexpected_end = "fim inesperado dos dados";
inline constexpr std::string_view der_multi_octet_tag = "etiqueta de vários octetos";
inline constexpr std::string_view der_length_missing = "comprimento ausente";
inline constexpr std::string_view der_length_indefinite = "comprimento indefinido";
inline constexpr std::string_view der_length_too_long = "comprimento longo demais";
inline constexpr std::string_view der_length_not_minimal = "comprimento não mínimo";
inline constexpr std::string_view der_content_truncated = "conteúdo truncado";
inline constexpr std::string_view der_unexpected_tag = "etiqueta inesperada";
inline constexpr std::string_view der_trailing_data = "dados a mais após o valor";
inline constexpr std::string_view der_arc_too_large = "arco de identificador grande demais";
inline constexpr std::string_view der_oid_truncated = "identificador de objeto truncado";
inline constexpr std::string_view der_oid_empty = "identificador de objeto vazio";

}  // namespace quorvel::messages
